// The figures of tessara-map, drawn from a run's result or from a finished run's or sweep's files.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <tessara/analysis/results.hpp>

#include "map_options.hpp"

namespace tessara {

// A figure's file name and bytes.
using FigureFile = std::pair<std::string, std::string>;

// The figures of the run in `dir` (summary.json, cells.h5), of the kinds asked
// (default basins) in each format: KIND.svg, KIND.pdf, KIND-figure.png, and for
// basins the cell picture basins.png (one pixel per cell up to kPngPictureMaxSide). Throws MapError:
// exitUsage for a figure the run cannot give (absorption, time or measure of an SCM run, a group
// or an axis it does not have), exitFailure for files that are missing or damaged.
std::vector<FigureFile> runFigures(const std::string& dir, const FigureOptions& options);
// The same figures drawn from a run's result in memory, as they are drawn
// from its files; `dir` names the run in messages.
std::vector<FigureFile> runFigures(const CellMapResult& result, const std::string& dir, const FigureOptions& options);
// Lets go of the result's largest parts that runFigures with these options
// does not read: the images, the transitions (but for the invariant measure),
// the groups and steps (but for the steps, and for basins coloured by groups).
void releaseUndrawn(CellMapResult& result, const FigureOptions& options);
// Whether runFigures with these options reads the transitions (the invariant measure).
bool figuresReadTransitions(const FigureOptions& options);
// The same for the sweep in `dir` (sweep.json): bands and locations (default bands).
std::vector<FigureFile> sweepFigures(const std::string& dir, const FigureOptions& options);
// Writes each file under a temporary name, then renames it. Throws ExportError.
void writeFigureFiles(const std::string& dir, const std::vector<FigureFile>& files);

// `tessara-map figure DIR`: the figures of a run's or a sweep's directory,
// written into it, or the one figure into options.output. Checks everything
// before it writes anything. Returns the exit code; throws MapError.
int figureCommand(const std::string& dir, const FigureOptions& options, std::ostream& out);

}  // namespace tessara
