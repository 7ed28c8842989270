// Markov-chain analysis of a generalized cell map (interface stubs; the analysis follows).
#include <tessara/markov.hpp>

#include <cmath>
#include <stdexcept>

#include <tessara/cell.hpp>

namespace tessara {

// Throws std::logic_error on every call. The CellStateSpace overload of analyzeMarkovChain
// evaluates this call first, so the exception leaves through that overload too.
TransitionMatrix transitionMatrix(const CellStateSpace&)
{
    throw std::logic_error("transitionMatrix: not implemented yet");
}

MarkovAnalysis analyzeMarkovChain(const TransitionMatrix&, const MarkovOptions&)
{
    throw std::logic_error("analyzeMarkovChain: not implemented yet");
}

// Builds the matrix from the space and forwards it with the same options to the matrix overload.
// The matrix is a temporary that dies at the end of the return statement, so the returned analysis
// must not refer to it.
MarkovAnalysis analyzeMarkovChain(const CellStateSpace& space, const MarkovOptions& options)
{
    return analyzeMarkovChain(transitionMatrix(space), options);
}

// The number of cells is the length of entryCount_, so that container has to hold one element per
// cell.
unsigned long long MarkovAnalysis::cellCount() const { return entryCount_.size(); }
// The result is signed so that -1 stays apart from group numbers, which start at 0.
long long MarkovAnalysis::persistentGroupOf(unsigned long long) const { return -1; }
long long MarkovAnalysis::quasiPersistentGroupOf(unsigned long long) const { return -1; }
double MarkovAnalysis::absorptionProbability(unsigned long long, unsigned long long) const { return 0.0; }
double MarkovAnalysis::quasiAbsorptionProbability(unsigned long long, unsigned long long) const { return 0.0; }
double MarkovAnalysis::expectedAbsorptionTime(unsigned long long) const { return 0.0; }
// NaN compares unequal even to itself, so a caller has to test this result with std::isnan, not
// with ==.
double MarkovAnalysis::conditionalAbsorptionTime(unsigned long long, unsigned long long) const { return NAN; }
double MarkovAnalysis::quasiConditionalAbsorptionTime(unsigned long long, unsigned long long) const { return NAN; }
unsigned long long MarkovAnalysis::domicileCount(unsigned long long) const { return 0; }
MarkovAnalysis::EntryRange MarkovAnalysis::absorption(unsigned long long cell) const { return EntryRange(this, cell); }
std::size_t MarkovAnalysis::entryCount(unsigned long long) const { return 0; }
AbsorptionEntry MarkovAnalysis::entry(unsigned long long, std::size_t) const { return {TargetKind::Persistent, 0, 0.0, NAN}; }
long long MarkovAnalysis::mostProbablePersistentGroup(unsigned long long) const { return -1; }

std::vector<std::array<unsigned char, 3>> markovColors(const MarkovAnalysis&) { return {}; }
std::array<unsigned char, 3> markovGroupColor(unsigned long long, bool) { return {0, 0, 0}; }
bool writeMarkovJpeg(const std::string&, const CellStateSpace&, const MarkovAnalysis&, unsigned long long,
                     unsigned long long)
{
    return false;
}

}  // namespace tessara
