// A tessara-map session without MPI: this process alone leads.
#include "map_session.hpp"

namespace tessara {

MapSession::MapSession(int&, char**&) {}

MapSession::~MapSession() = default;

void MapSession::distribute(RunHooks&) const {}

int MapSession::follow() const
{
    return 0;
}

int MapSession::finish(int code) const
{
    return code;
}

}  // namespace tessara
