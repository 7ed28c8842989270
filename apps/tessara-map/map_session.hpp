// The processes of one tessara-map invocation: this process alone, or the ranks of an MPI job.
#pragma once

#include "map_run.hpp"

namespace tessara {

// Built with MPI and started by an MPI launcher, the program's processes form
// one job. Rank 0 leads: it reads the command line, prints, writes and runs the
// analyses, and every grid it maps is mapped across all ranks. The other ranks
// follow: they map their blocks of each grid rank 0 maps, print nothing, and
// end with rank 0's exit code. Otherwise the session is this process alone.
class MapSession {
public:
    MapSession(int& argc, char**& argv);
    ~MapSession();
    MapSession(const MapSession&) = delete;
    MapSession& operator=(const MapSession&) = delete;

    bool leads() const { return rank_ == 0; }
    // Leader: the run path maps across the ranks.
    void distribute(RunHooks& hooks) const;
    // Follower: maps the blocks the leader asks for until it finishes; returns its exit code.
    int follow() const;
    // Leader: tells the followers the program ends with `code`, and returns it.
    int finish(int code) const;

private:
    bool joined_ = false;  // in an MPI job
    int rank_ = 0;
    int size_ = 1;
};

}  // namespace tessara
