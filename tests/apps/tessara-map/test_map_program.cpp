// tessara-map run as a user runs it: every model's outputs, bad invocations, sweeps, resume, progress bar.
#include <gtest/gtest.h>

#include <hdf5.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <tessara/analysis/markov.hpp>
#include <tessara/io/export.hpp>
#include <tessara/render/figures.hpp>
#include <tessara/render/markov_colors.hpp>

#include "hdf5_contents.hpp"

namespace tessara {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readFile(const fs::path& path)
{
    // Binary mode and a copy of the whole stream buffer keep the bytes as they are, which PNG and
    // HDF5 files need. A file that cannot be opened gives an empty string, and no failure is
    // recorded here.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A dataset of cells.h5 through the HDF5 library: its values and dimensions (slowest first).
template <class T>
std::vector<T> readDataset(const fs::path& path, const std::string& name, hid_t type,
                           std::vector<hsize_t>* dims = nullptr)
{
    // type is the layout in memory and HDF5 converts the stored numbers to it. It must match T, as
    // H5T_NATIVE_UINT32 does std::uint32_t: H5Dread writes by type into a buffer sized by T.
    // Failures are recorded with EXPECT because ASSERT needs a function that returns void; the
    // caller then gets an empty vector.
    std::vector<T> values;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_GE(file, 0) << path;
    if (file < 0)
        return values;
    const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    EXPECT_GE(set, 0) << name;
    if (set >= 0) {
        const hid_t space = H5Dget_space(set);
        // The vector is flat with the last dimension running fastest. For a dataset of 44 by 40,
        // element 41 is row 1, column 1.
        values.resize(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
        if (dims != nullptr) {
            // The vector must have the dataset's rank before the next call, which writes that many
            // sizes through its pointer.
            dims->resize(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)));
            H5Sget_simple_extent_dims(space, dims->data(), nullptr);
        }
        EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0) << name;
        H5Sclose(space);
        H5Dclose(set);
    }
    H5Fclose(file);
    return values;
}

// The rows of the attractor table printed by a run, below its heading.
std::vector<std::vector<std::string>> tableRows(const std::string& out)
{
    std::istringstream lines(out);
    std::string line;
    std::vector<std::vector<std::string>> rows;
    // The first loop reads up to and including the heading. Without a heading it consumes the
    // whole text, the second loop finds nothing, and the result is empty.
    while (std::getline(lines, line) && line.rfind("  id  kind ", 0) != 0) {
    }
    // The table ends at an empty line, a note on a group that is not an attractor, or a warning.
    // Rows are split at white space, so a kind such as fixed point takes two entries and the
    // columns after it shift by one.
    while (std::getline(lines, line) && !line.empty() && line.rfind("not an attractor", 0) != 0 &&
           line.rfind("warning", 0) != 0) {
        std::istringstream row(line);
        std::vector<std::string> words;
        std::string word;
        while (row >> word)
            words.push_back(word);
        rows.push_back(words);
    }
    return rows;
}

// A code of -1 means that the program did not end by exiting, for example because a signal killed
// it.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// A fresh directory per test; the program runs in it, its streams go to files beside it.
class MapProgram : public testing::Test {
protected:
    // root holds the captured streams and rendered pictures, and work inside it is the program's
    // current directory. Keeping them apart lets a test list work and see its own input and the
    // program's files, nothing else.
    fs::path root;
    fs::path work;

    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The test's name and the process id together keep the directory apart from those of other
        // tests and of other test processes running at the same time.
        root = fs::temp_directory_path() /
               ("tessara_map_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
        fs::remove_all(root);
        work = root / "work";
        fs::create_directories(work);
    }
    void TearDown() override
    {
        // After a failure the directory stays, so that the files and streams of the failing run
        // can be looked at.
        if (!HasFailure())
            fs::remove_all(root);
    }

    Result run(const std::string& args) const
    {
        // args goes into the shell command as it stands, so the shell splits it at spaces, and a
        // caller that needs a space inside an argument quotes it, as --param 'D= ' does.
        // TESSARA_MAP_BINARY has to be a string literal, since it is joined to its neighbours by
        // the compiler.
        const std::string command = "cd '" + work.string() + "' && '" TESSARA_MAP_BINARY "' " + args + " >'" +
                                    (root / "out.txt").string() + "' 2>'" + (root / "err.txt").string() +
                                    "' </dev/null";
        // std::system returns a wait status and not the exit code, which is why it is taken apart
        // below.
        const int status = std::system(command.c_str());
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readFile(root / "out.txt");
        r.err = readFile(root / "err.txt");
        return r;
    }

    // Starts the program in the background; returns its process id.
    pid_t start(const std::vector<std::string>& args) const
    {
        // Unlike run, this passes the arguments without a shell, so the returned id is the
        // program's own and a signal sent to it reaches the program. The caller must collect the
        // process with waitpid. Standard output is thrown away; standard error goes to err.txt,
        // replacing what an earlier run left there.
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(work.c_str()) != 0)
                _exit(127);
            std::FILE* sink = std::freopen("/dev/null", "w", stdout);
            (void)sink;
            sink = std::freopen((root / "err.txt").c_str(), "w", stderr);
            (void)sink;
            // execv takes pointers to non-const char, hence the casts. The strings belong to args
            // and the macro, which outlive the call, and the list must end with a null pointer.
            std::vector<char*> argv = {const_cast<char*>(TESSARA_MAP_BINARY)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(TESSARA_MAP_BINARY, argv.data());
            // Reached when execv fails. _exit leaves without running the exit handlers and buffer
            // flushes that the child inherited from the test process, which would otherwise happen
            // twice.
            _exit(127);
        }
        return pid;
    }
};

// Width and height attributes of an SVG's root element.
std::pair<int, int> svgSize(const std::string& svg)
{
    // The match refers into svg by iterator, so the text must outlive it. Sizes may have decimals
    // and are rounded to the nearest pixel. When nothing matches, the failure is recorded and
    // std::stod then throws on the empty capture.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(svg, m, std::regex("<svg[^>]* width=\"([0-9.]+)\" height=\"([0-9.]+)\"")));
    return {static_cast<int>(std::lround(std::stod(m[1]))), static_cast<int>(std::lround(std::stod(m[2])))};
}

std::string fixed6(double value)
{
    // Gives a fraction the way the tables print it, so that numbers from summary.json can be
    // compared as text: one cell of 576 is 0.001736.
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

bool same(Rgb a, Rgb b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// The figure renders in a real renderer at its declared size.
void expectRendersAtItsSize(const fs::path& svgFile, const fs::path& rendered)
{
    const std::string svg = readFile(svgFile);
    const std::string render = "rsvg-convert '" + svgFile.string() + "' -o '" + rendered.string() + "'";
    // rsvg-convert has to be on the path. ASSERT leaves this helper alone, so after a failed
    // conversion the calling test goes on.
    ASSERT_EQ(std::system(render.c_str()), 0);
    std::uint32_t w = 0, h = 0;
    decodePng(readFile(rendered), w, h);
    EXPECT_EQ(std::make_pair(static_cast<int>(w), static_cast<int>(h)), svgSize(svg));
}

TEST_F(MapProgram, EveryModelWritesFilesThatReadBack)
{
    // The number is the count of cells along the first axis; the second axis gets four more. With
    // 40 by 44 or 24 by 28 cells, a swap of the axes shows up in the dimensions and in the
    // picture.
    const std::map<std::string, int> models = {{"brake", 40},    {"microchaos-static", 40}, {"microchaos-dynamic", 40},
                                               {"pendulum", 40}, {"henon", 40},             {"duffing", 24}};
    for (const auto& [model, n] : models) {
        SCOPED_TRACE(model);
        const std::string cells = std::to_string(n) + "," + std::to_string(n + 4);
        const Result r = run("run --model " + model + " --cells " + cells + " --threads 2 --out " + model);
        ASSERT_EQ(r.code, 0) << r.err;
        const fs::path dir = work / model;
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(dir))
            files.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted before the comparison. The list
        // is exact: an extra file fails it as much as a missing one.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"basins.png", "basins.svg", "cells.h5", "complete", "summary.json"}));

        const json summary = json::parse(readFile(dir / "summary.json"));
        EXPECT_EQ(summary.at("model"), model);
        EXPECT_EQ(summary.at("method"), "SCM");
        EXPECT_EQ(summary.at("grid").at("cells").get<int>(), n * (n + 4));
        const json& attractors = summary.at("attractors");

        // The table on the terminal is the summary's attractors of the dynamics,
        // row for row: id, kind (and true period), cells, fraction, the half-width
        // of its 95 % interval and the worst-case bounds.
        const json& truth = summary.at("dynamics").at("attractors");
        const std::vector<std::vector<std::string>> rows = tableRows(r.out);
        // The table has one row per attractor of the dynamics and a last one for the sink.
        ASSERT_EQ(rows.size(), truth.size() + 1) << r.out;
        // These are the last four words of a row as tableRows splits it: the plus-minus sign, the
        // half-width, the lower bound with its bracket and comma, and the upper bound with its
        // bracket.
        const auto bounds = [](const json& f) {
            return std::vector<std::string>{"\u00b1", fixed6(f.at("error_95").get<double>()),
                                            "[" + fixed6(f.at("lower").get<double>()) + ",",
                                            fixed6(f.at("upper").get<double>()) + "]"};
        };
        // A periodic kind whose multipliers lie on the unit circle (the pendulum's
        // points of rest in the dry friction's band) is marked neutral, with a warning.
        const auto neutral = [&](const json& a) {
            // The colon right after the id matters: without it the text for attractor 1 would also
            // match the warning for attractor 10.
            const std::string said = "attractor " + a.at("id").dump() + ": multipliers on the unit circle";
            for (const json& w : summary.at("dynamics").at("warnings"))
                if (w.get<std::string>().rfind(said, 0) == 0)
                    return true;
            return false;
        };
        for (std::size_t k = 0; k < truth.size(); ++k) {
            // The expected row is built in the order of the columns: id, the words of the kind,
            // the period for a periodic attractor, the neutral mark, the cell count, the fraction
            // and its bounds.
            std::vector<std::string> expected{truth[k].at("id").dump()};
            std::istringstream kind(truth[k].at("kind").get<std::string>());
            for (std::string word; kind >> word;)
                expected.push_back(word);
            if (truth[k].at("kind") == "periodic")
                expected.push_back(truth[k].at("period").dump());
            if (neutral(truth[k])) {
                EXPECT_FALSE(truth[k].at("stable").get<bool>());
                // The comma belongs to the word before it, so fixed point, neutral is split into
                // fixed, then point with the comma, then neutral. The last word so far is
                // therefore changed before the new one is added.
                expected.back() += ",";
                expected.push_back("neutral");
            }
            expected.push_back(truth[k].at("attractor_cells").dump());
            expected.push_back(fixed6(truth[k].at("basin_fraction").get<double>()));
            for (const std::string& b : bounds(truth[k]))
                expected.push_back(b);
            EXPECT_EQ(rows[k], expected) << r.out;
        }
        // The sink has neither a kind nor attractor cells, so two dashes stand in those columns.
        std::vector<std::string> sink{"sink", "-", "-",
                                      fixed6(summary.at("dynamics").at("sink").at("basin_fraction").get<double>())};
        for (const std::string& b : bounds(summary.at("dynamics").at("sink")))
            sink.push_back(b);
        EXPECT_EQ(rows.back(), sink);

        // cells.h5: a group per cell in the grid's shape, and the summary's basin sizes.
        std::vector<hsize_t> dims;
        const std::vector<std::uint32_t> group =
            readDataset<std::uint32_t>(dir / "cells.h5", "group", H5T_NATIVE_UINT32, &dims);
        const std::vector<std::uint32_t> step = readDataset<std::uint32_t>(dir / "cells.h5", "step", H5T_NATIVE_UINT32);
        // The slowest dimension comes first, so --cells 40,44 is stored as 44 rows of 40. The
        // first axis therefore runs fastest, which the pixel arithmetic below relies on.
        EXPECT_EQ(dims, (std::vector<hsize_t>{static_cast<hsize_t>(n + 4), static_cast<hsize_t>(n)}));
        ASSERT_EQ(group.size(), static_cast<std::size_t>(n * (n + 4)));
        // 0 in group marks cells that go to the sink; the other values are the ids of the simple
        // mapping's attractors. The dataset attractor read further down is counted against the
        // separate list under dynamics, which has its own ids.
        EXPECT_EQ(static_cast<std::size_t>(std::count(group.begin(), group.end(), 0u)),
                  summary.at("sink").at("basin_cells").get<std::size_t>());
        for (const json& a : attractors)
            EXPECT_EQ(static_cast<std::size_t>(std::count(group.begin(), group.end(), a.at("id").get<std::uint32_t>())),
                      a.at("basin_cells").get<std::size_t>());

        // cells.h5's attractor of the dynamics per cell: the dynamics' basin sizes.
        const std::vector<std::uint32_t> label =
            readDataset<std::uint32_t>(dir / "cells.h5", "attractor", H5T_NATIVE_UINT32);
        ASSERT_EQ(label.size(), group.size());
        const json& dynamics = summary.at("dynamics");
        EXPECT_EQ(static_cast<std::size_t>(std::count(label.begin(), label.end(), 0u)),
                  dynamics.at("sink").at("basin_cells").get<std::size_t>());
        for (const json& a : dynamics.at("attractors")) {
            EXPECT_EQ(static_cast<std::size_t>(std::count(label.begin(), label.end(), a.at("id").get<std::uint32_t>())),
                      a.at("basin_cells").get<std::size_t>());
            // The fraction itself must lie within its worst-case bounds; equality is allowed.
            EXPECT_LE(a.at("lower").get<double>(), a.at("basin_fraction").get<double>());
            EXPECT_GE(a.at("upper").get<double>(), a.at("basin_fraction").get<double>());
        }

        // One pixel per cell, y upward, each in the colour of its attractor's basin, the
        // cells its true orbits visit dark, cells of uncertain label greyed.
        const std::vector<std::uint8_t> uncertain =
            readDataset<std::uint8_t>(dir / "cells.h5", "uncertain", H5T_NATIVE_UINT8);
        std::uint32_t w = 0, h = 0;
        const std::vector<Rgb> pixels = decodePng(readFile(dir / "basins.png"), w, h);
        ASSERT_EQ(w, static_cast<std::uint32_t>(n));
        ASSERT_EQ(h, static_cast<std::uint32_t>(n + 4));
        // Counts the dark pixels by attractor id. Ids start at 1, so the vector has one entry more
        // than there are attractors and entry 0 stays unused.
        std::vector<std::size_t> dark(dynamics.at("attractors").size() + 1, 0);
        const Palette& palette = defaultPalette();
        for (std::size_t k = 0; k < label.size(); ++k) {
            const std::size_t i = k % w, j = k / w;
            // Row 0 of the picture is its top, while j counts upward from the bottom. In a picture
            // 40 wide and 44 high, cell 41 is i = 1, j = 1 and sits in row 42, at pixel 42 * 40 +
            // 1 = 1681.
            const Rgb pixel = pixels[(h - 1 - j) * w + i];
            bool onAttractor = false;
            for (std::size_t id = 1; id < dark.size(); ++id)
                if (same(pixel, attractorColour(palette, id - 1))) {
                    onAttractor = true;
                    ++dark[id];
                }
            // The order of the choice matters: an uncertain cell is greyed even when its label is
            // the sink. uncertainColour takes the label as it is, with 0 for the sink, whereas
            // basinColour counts from 0 and gets the label less one.
            const Rgb plain = uncertain[k] != 0 ? uncertainColour(palette, label[k])
                              : label[k] == 0  ? sinkColour()
                                               : basinColour(palette, label[k] - 1);
            ASSERT_TRUE(onAttractor || same(pixel, plain)) << "cell " << i << "," << j;
        }
        // The summary's count is an upper bound for the dark pixels; the two need not be equal.
        for (const json& a : dynamics.at("attractors"))
            EXPECT_LE(dark[a.at("id").get<std::size_t>()], a.at("attractor_cells").get<std::size_t>());

        const std::string svg = readFile(dir / "basins.svg");
        EXPECT_NE(svg.find("data:image/png;base64,"), std::string::npos);
        EXPECT_NE(svg.find(model + ": "), std::string::npos);
        EXPECT_NE(svg.find("#1  "), std::string::npos);
        EXPECT_NE(svg.find("basins by the orbit method"), std::string::npos);
        expectRendersAtItsSize(dir / "basins.svg", root / (model + ".png"));
    }
}

// The datasets cells.h5 holds, by name.
std::vector<std::string> datasetNames(const fs::path& path)
{
    std::vector<std::string> names;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    EXPECT_GE(file, 0) << path;
    if (file < 0)
        return names;
    // H5Literate visits the links directly below the root and does not descend, so groups such as
    // dynamics are listed beside the datasets. Going up by name gives the names in sorted order,
    // the order the expected lists are written in. The lambda captures nothing, since it must
    // become a C function pointer; the vector travels through the void pointer.
    H5Literate(
        file, H5_INDEX_NAME, H5_ITER_INC, nullptr,
        [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
            static_cast<std::vector<std::string>*>(out)->push_back(name);
            // Zero tells H5Literate to go on with the next link; a positive value would stop it
            // early.
            return 0;
        },
        &names);
    H5Fclose(file);
    return names;
}

// --save chooses the datasets of cells.h5 (none: no cells.h5); the summary
// and the figures are the same whatever is saved.
TEST_F(MapProgram, SaveChoosesWhatCellsH5Holds)
{
    struct Case {
        std::string save;
        std::vector<std::string> datasets;  // empty: no cells.h5
    };
    // groups is in the file whenever there is one, whatever was chosen. image appears when it is
    // asked for, by its name or by all.
    const std::vector<Case> cases{
        {"", {"attractor", "dynamics", "group", "groups", "sensitive", "step", "uncertain"}},
        {"--save all", {"attractor", "dynamics", "group", "groups", "image", "sensitive", "step", "uncertain"}},
        {"--save image", {"groups", "image"}},
        {"--save group,step,image", {"group", "groups", "image", "step"}},
        {"--save none", {}},
    };
    std::string summary;
    std::string png;
    std::string svg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.save);
        const Result r = run("run --model henon --cells 50,40 --quiet --force --out saved " + c.save);
        ASSERT_EQ(r.code, 0) << r.err;
        const fs::path dir = work / "saved";
        // The cases write into the same directory with --force. The run with --save none comes
        // last, after one that wrote cells.h5, so the older file has to be removed and must not
        // survive as if it belonged to this run.
        EXPECT_EQ(fs::exists(dir / "cells.h5"), !c.datasets.empty());
        if (!c.datasets.empty()) {
            EXPECT_EQ(datasetNames(dir / "cells.h5"), c.datasets);
        }
        EXPECT_TRUE(fs::exists(dir / "complete"));
        // The first pass supplies the files that the later ones are compared with, byte for byte.
        // summary is filled here, so this branch is not taken again.
        if (summary.empty()) {
            summary = readFile(dir / "summary.json");
            png = readFile(dir / "basins.png");
            svg = readFile(dir / "basins.svg");
            // Drawn from the result in memory, as the figure command draws them from the files.
            ASSERT_EQ(run("figure saved -o redrawn.svg").code, 0);
            EXPECT_EQ(readFile(work / "redrawn.svg"), svg);
        }
        EXPECT_EQ(readFile(dir / "summary.json"), summary);
        EXPECT_EQ(readFile(dir / "basins.png"), png);
        EXPECT_EQ(readFile(dir / "basins.svg"), svg);
    }
    // GCM: its figures the same without cells.h5, and those the figure command draws from it.
    for (const char* save : {"", "--save none", "--save group"}) {
        SCOPED_TRACE(save);
        // The first pass saves the defaults and lets the figure command redraw the four kinds into
        // work. Those redrawn files stay there, and the passes that save less are compared with
        // them.
        const Result r = run(std::string("run --model duffing --cells 24,20 --method gcm --samples 2 --quiet --force "
                                         "--out g --figure basins,absorption,time,measure ") + save);
        ASSERT_EQ(r.code, 0) << r.err;
        if (std::string(save).empty()) {
            for (const char* kind : {"basins", "absorption", "time", "measure"}) {
                ASSERT_EQ(run(std::string("figure g --figure ") + kind + " -o " + kind + ".svg").code, 0) << kind;
                EXPECT_EQ(readFile(work / "g" / (std::string(kind) + ".svg")),
                          readFile(work / (std::string(kind) + ".svg")))
                    << kind;
            }
        } else {
            for (const char* kind : {"basins", "absorption", "time", "measure"})
                EXPECT_EQ(readFile(work / "g" / (std::string(kind) + ".svg")),
                          readFile(work / (std::string(kind) + ".svg")))
                    << kind;
            EXPECT_EQ(readFile(work / "g" / "basins.png").empty(), false);
        }
    }
    const Result gcm = run("run --model henon --cells 30,30 --method gcm --samples 2 --quiet --out gcm");
    ASSERT_EQ(gcm.code, 0) << gcm.err;
    EXPECT_EQ(datasetNames(work / "gcm" / "cells.h5"),
              (std::vector<std::string>{"absorption", "attractor", "domicile", "dynamics", "expected_absorption_time",
                                        "group", "group_dynamics", "groups", "most_probable_group",
                                        "persistent_groups", "quasi_persistent_groups", "sensitive", "step",
                                        "transitions", "uncertain"}));

    for (const char* bad : {"run --model henon --cells 20,20 --out bad --save group,pictures",
                            "sweep --model henon --cells 20,20 --out bad --vary a=1.0,1.1 --save image"}) {
        SCOPED_TRACE(bad);
        const Result r = run(bad);
        // The refusal must come before the output directory is made. The sweep is refused for
        // image although a single run accepts that choice, as the cases above show.
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("--save"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(work / "bad"));
    }
}

// The bytes a base64 text stands for.
std::string fromBase64(const std::string& text)
{
    // A digit's value is its place in this string, 0 to 63, so each one adds six bits.
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const std::size_t d = digits.find(c);
        // Decoding stops at the first character that is not a digit, which is how the padding at
        // the end is handled.
        if (d == std::string::npos)
            break;
        value = (value << 6) | static_cast<unsigned>(d);
        bits += 6;
        // A byte is taken as soon as eight bits are there, and fewer than eight stay for the next
        // one. For TQ== the digits are 19 and 16, which make 1232 in 12 bits; shifted right by 4
        // that is 77, the letter M. Older bits pushed out at the top of value were already used.
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xFFu);
        }
    }
    return bytes;
}

// A grid wider than the SVG's picture: basins.png keeps one pixel per cell,
// the SVG embeds the picture downsampled by majority to 2000 pixels at most.
TEST_F(MapProgram, TheSvgEmbedsAPictureOfAtMostTwoThousandPixels)
{
    const Result r = run("run --model henon --cells 2100,30 --save none --quiet --out wide");
    ASSERT_EQ(r.code, 0) << r.err;
    std::uint32_t w = 0, h = 0;
    const std::vector<Rgb> cells = decodePng(readFile(work / "wide" / "basins.png"), w, h);
    EXPECT_EQ(w, 2100u);
    EXPECT_EQ(h, 30u);
    const std::string svg = readFile(work / "wide" / "basins.svg");
    const std::size_t at = svg.find("base64,");
    ASSERT_NE(at, std::string::npos);
    std::uint32_t sw = 0, sh = 0;
    // The offset 7 is the length of base64, with its comma, and the picture's text runs from there
    // to the closing quote of the attribute.
    const std::vector<Rgb> shown = decodePng(fromBase64(svg.substr(at + 7, svg.find('"', at) - at - 7)), sw, sh);
    // 2100 columns do not fit into 2000 pixels, so both axes are reduced by 2, to 1050 by 15.
    // Reducing by a whole factor keeps the shape of the cells.
    EXPECT_EQ(sw, 1050u);
    EXPECT_EQ(sh, 15u);
    std::uint32_t dw = 2100, dh = 30;
    const std::vector<Rgb> expected = majorityDownsampled(cells, dw, dh, 2000);
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t k = 0; k < shown.size(); ++k)
        ASSERT_TRUE(same(shown[k], expected[k])) << k;
}

// A grid longer than the cell picture may be: basins.png is downsampled by
// majority to 16384 pixels on its longer side, here by 2.
TEST_F(MapProgram, TheCellPictureHasAtMostSixteenThousandPixelsASide)
{
    const Result r = run("run --model henon --cells 16390,3 --save none --quiet --out long");
    ASSERT_EQ(r.code, 0) << r.err;
    std::uint32_t w = 0, h = 0;
    const std::vector<Rgb> cells = decodePng(readFile(work / "long" / "basins.png"), w, h);
    // 16390 is just over the limit of 16384, so the factor is 2 and the width 8195. The 3 rows do
    // not divide evenly and are rounded up to 2, so the odd row keeps a pixel row of its own.
    EXPECT_EQ(w, 8195u);
    EXPECT_EQ(h, 2u);
    // The box's left and right ends escape: the sink's tone.
    EXPECT_TRUE(same(cells.front(), sinkColour()));
    // front and back are the top left and bottom right pixels, so the two checks together cover
    // both ends of the long axis.
    EXPECT_TRUE(same(cells.back(), sinkColour()));
}

// The identity map: every point a fixed point with multipliers 1, not shown to
// attract. The table says so in the kind of every row, a warning per attractor.
TEST_F(MapProgram, FixedPointsWithMultipliersOnTheUnitCircleAreMarkedNeutral)
{
    std::ofstream(work / "identity.toml") << "kind = \"map\"\nstate = [\"x\", \"y\"]\n[equations]\nx = \"x\"\ny = \"y\"\n";
    const Result r = run("run --model identity.toml --center 0,0 --width 2,2 --cells 6,6 --threads 2 --out id");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::vector<std::string>> rows = tableRows(r.out);
    // At least one attractor and the sink are required; otherwise the loop below would have
    // nothing to check.
    ASSERT_GE(rows.size(), 2u) << r.out;
    // The last row is the sink, which has no kind, and is left out. Writing the bound as k + 1 <
    // size avoids subtracting from an unsigned size.
    for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
        ASSERT_GE(rows[k].size(), 4u) << r.out;
        EXPECT_EQ(rows[k][1] + " " + rows[k][2] + " " + rows[k][3], "fixed point, neutral") << r.out;
    }
    std::size_t warned = 0;
    // Counts the places where the phrase occurs. Each search starts one character after the last
    // hit, so the same one is not found twice. There must be as many as there are attractor rows,
    // the sink taking none.
    for (std::size_t at = r.out.find("stability not decided at this accuracy"); at != std::string::npos;
         at = r.out.find("stability not decided at this accuracy", at + 1))
        ++warned;
    EXPECT_EQ(warned, rows.size() - 1) << r.out;
    const json summary = json::parse(readFile(work / "id" / "summary.json"));
    for (const json& a : summary.at("dynamics").at("attractors"))
        EXPECT_FALSE(a.at("stable").get<bool>());
}

// The pendulum's points of rest in its dry friction band, -0.3 < x < 0.3 at
// v = 0, are one attractor of the fixed-point set kind: one row, no warning,
// its extent in summary.json, its kind and ends in cells.h5.
TEST_F(MapProgram, PendulumRestSetIsOneFixedPointSet)
{
    const Result r = run("run --model pendulum --cells 100,100 --threads 2 --out rest");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::vector<std::string>> rows = tableRows(r.out);
    // One row is the set and the other the sink. If the points of rest were told apart, there
    // would be a row for each of them.
    ASSERT_EQ(rows.size(), 2u) << r.out;
    ASSERT_GE(rows[0].size(), 4u) << r.out;
    EXPECT_EQ(rows[0][0] + " " + rows[0][1] + " " + rows[0][2], "1 fixed-point set") << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    const json summary = json::parse(readFile(work / "rest" / "summary.json"));
    const json& dynamics = summary.at("dynamics");
    EXPECT_TRUE(dynamics.at("warnings").empty());
    ASSERT_EQ(dynamics.at("attractors").size(), 1u);
    const json& a = dynamics.at("attractors")[0];
    EXPECT_EQ(a.at("kind"), "fixed-point set");
    EXPECT_TRUE(a.at("stable").get<bool>());
    const json& set = a.at("fixed_point_set");
    // A set that is not closed has two ends, here x = -0.3 and x = 0.3, so its length is 0.3 -
    // (-0.3) = 0.6. The upper corner's second coordinate is the speed, which is zero throughout
    // the set.
    EXPECT_FALSE(set.at("closed").get<bool>());
    ASSERT_EQ(set.at("ends").size(), 2u);
    EXPECT_NEAR(set.at("ends")[0][0].get<double>(), -0.3, 1e-8);
    EXPECT_NEAR(set.at("ends")[1][0].get<double>(), 0.3, 1e-8);
    EXPECT_NEAR(set.at("length").get<double>(), 0.6, 1e-8);
    EXPECT_NEAR(set.at("upper")[1].get<double>(), 0.0, 1e-12);
    EXPECT_EQ(a.at("orbit").at("multipliers").size(), 1u);
    const fs::path h5 = work / "rest" / "cells.h5";
    // One attractor gives one entry, and 3 is the number by which cells.h5 marks a fixed-point
    // set.
    EXPECT_EQ(readDataset<std::uint32_t>(h5, "dynamics/kind", H5T_NATIVE_UINT32), std::vector<std::uint32_t>{3});
    const std::vector<double> ends = readDataset<double>(h5, "dynamics/set_ends", H5T_NATIVE_DOUBLE);
    // Two ends of two coordinates are read as four numbers in a row, so entries 0 and 2 are the x
    // of the first and the second end. They are compared exactly: the JSON text must keep every
    // digit that the HDF5 file holds.
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ(ends[0], set.at("ends")[0][0].get<double>());
    EXPECT_EQ(ends[2], set.at("ends")[1][0].get<double>());
    // The figure's legend names the kind, not neutral.
    const std::string svg = readFile(work / "rest" / "basins.svg");
    EXPECT_NE(svg.find("#1  fixed-point set  "), std::string::npos);
    EXPECT_EQ(svg.find("neutral"), std::string::npos);
}

// GCM groups that are not attractors (one sample per cell keeps cell cycles the
// true orbits leave): each is named by its row's id, and the groups its cells
// lead to are rows of the same table, as summary.json has them. The simple
// mapping's groups say that their ids are the simple mapping's.
TEST_F(MapProgram, GcmGroupsThatAreNotAttractorsLeadToRowsOfTheTable)
{
    const Result r = run("run --model duffing --param f=0.25 --width 4.4,4.4 --cells 40,40 --method gcm --samples 1 "
                         "--threads 2 --out g");
    ASSERT_EQ(r.code, 0) << r.err;
    const json summary = json::parse(readFile(work / "g" / "summary.json"));
    // The first word of each row, which for the last row is the word sink. The ids are kept as
    // text because they are looked up as JSON prints them.
    std::set<std::string> rowIds;
    for (const std::vector<std::string>& row : tableRows(r.out))
        rowIds.insert(row.at(0));
    std::size_t transient = 0;
    for (const json& a : summary.at("attractors")) {
        if (a.at("attracting").get<bool>())
            continue;
        ++transient;
        const std::string id = a.at("id").dump();
        ASSERT_TRUE(rowIds.count(id)) << r.out;
        // The space after at keeps the match to this group's line; the line itself is then cut at
        // its newline and compared further on.
        std::string expected = "not an attractor: #" + id + ", " + a.at("kind").get<std::string>() + " at ";
        const std::size_t at = r.out.find(expected);
        ASSERT_NE(at, std::string::npos) << expected << "\n" << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        std::string leads;
        for (const json& l : a.at("leads_to")) {
            // The share is printed as a whole percentage: 0.25 becomes 25 %.
            char share[32];
            std::snprintf(share, sizeof share, " %.0f %%", 100.0 * l.at("share").get<double>());
            // The sink is tested first, so its id does not matter. A null id means that the cells
            // lead to an attractor that none of the groups holds, and there is no row to point to.
            const std::string target = l.at("sink").get<bool>() ? "the sink"
                                       : l.at("id").is_null()   ? "an attractor no group holds"
                                                                : "#" + l.at("id").dump();
            if (l.at("id").is_number() && !l.at("sink").get<bool>()) {
                EXPECT_TRUE(rowIds.count(l.at("id").dump())) << line;
            }
            // The first target is preceded by a space and later ones by a comma, giving a list
            // such as #1 60 %, the sink 40 % with a space in front.
            leads += (leads.empty() ? " " : ", ") + target + share;
        }
        // 19 is the length of the phrase searched for, so the comparison starts at the space after
        // it, which is the space the list begins with.
        EXPECT_EQ(line.substr(line.find("; its cells lead to") + 19), leads) << line;
    }
    // The parameters are chosen to leave at least one group that is not an attractor. Without this
    // check the loop could skip every group and still pass.
    EXPECT_GT(transient, 0u) << r.out;
    // These lines are checked wherever they occur, but the test does not ask for one: with no hit
    // the loop ends at once.
    for (std::size_t at = r.out.find("not an attractor of the simple mapping"); at != std::string::npos;
         at = r.out.find("not an attractor of the simple mapping", at + 1))
        EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find("lead to (simple-mapping ids) #"), std::string::npos);
}

// GCM: the table lists the persistent groups but the sink's, each cell takes the colour of its most
// probable group, boundary cells are marked pale.
TEST_F(MapProgram, GeneralizedCellMappingRun)
{
    const Result r = run("run --model duffing --method gcm --samples 2 --cells 24,24 --threads 2 --out g");
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = work / "g";
    const json summary = json::parse(readFile(dir / "summary.json"));
    EXPECT_EQ(summary.at("method"), "GCM");
    EXPECT_EQ(summary.at("samples_per_dim"), 2);
    const json& groups = summary.at("persistent_groups");
    // The sink's group comes first in summary.json but last in the table, so group k is compared
    // with row k - 1 and with attractor k - 1.
    ASSERT_GE(groups.size(), 3u);  // the sink's and the two wells' fixed points
    EXPECT_TRUE(groups[0].at("sink").get<bool>());
    const std::vector<std::vector<std::string>> rows = tableRows(r.out);
    ASSERT_EQ(rows.size(), groups.size()) << r.out;
    // The basin fraction is the mean absorption probability; the share of
    // cells whose most probable group it is comes apart.
    // Each group's kind and true period are those of its true orbits: both wells' groups are fixed points.
    const json& attractors = summary.at("attractors");
    ASSERT_EQ(attractors.size(), groups.size() - 1);
    for (std::size_t k = 1; k < groups.size(); ++k) {
        EXPECT_EQ(attractors[k - 1].at("group"), groups[k].at("id"));
        EXPECT_EQ(attractors[k - 1].at("chain_period"), groups[k].at("period"));
    }
    EXPECT_EQ(attractors[0].at("kind"), "fixed point");
    EXPECT_EQ(attractors[1].at("kind"), "fixed point");
    for (std::size_t k = 1; k < groups.size(); ++k) {
        std::vector<std::string> kind;
        std::istringstream words(attractors[k - 1].at("kind").get<std::string>());
        for (std::string w; words >> w;)
            kind.push_back(w);
        if (attractors[k - 1].at("kind") == "periodic")
            kind.push_back(attractors[k - 1].at("period").dump());
        // Both fractions are shares of the 24 * 24 = 576 cells. The first adds up the cells'
        // probabilities of ending in the group, so a cell with probability 0.4 counts as 0.4; the
        // second counts whole cells by their most probable group.
        std::vector<std::string> row{groups[k].at("id").dump()};
        row.insert(row.end(), kind.begin(), kind.end());
        row.insert(row.end(), {groups[k].at("size").dump(), fixed6(groups[k].at("absorption_sum").get<double>() / 576.0),
                               fixed6(groups[k].at("most_probable_cells").get<double>() / 576.0)});
        EXPECT_EQ(rows[k - 1], row) << r.out;
    }
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"sink", "-", "-",
                                                      fixed6(groups[0].at("absorption_sum").get<double>() / 576.0),
                                                      fixed6(groups[0].at("most_probable_cells").get<double>() / 576.0)}));

    const fs::path h5 = dir / "cells.h5";
    // Read as signed numbers, because values below 1 are allowed for when the colours are chosen
    // further down. domicile and the member lists are unsigned.
    const std::vector<std::int32_t> best = readDataset<std::int32_t>(h5, "most_probable_group", H5T_NATIVE_INT32);
    const std::vector<std::uint32_t> domicile = readDataset<std::uint32_t>(h5, "domicile", H5T_NATIVE_UINT32);
    const std::vector<std::uint32_t> members = readDataset<std::uint32_t>(h5, "persistent_groups/cells", H5T_NATIVE_UINT32);
    EXPECT_FALSE(readDataset<unsigned long long>(h5, "transitions/row_start", H5T_NATIVE_ULLONG).empty());
    ASSERT_EQ(best.size(), 576u);
    ASSERT_EQ(domicile.size(), 576u);
    std::uint32_t w = 0, h = 0;
    const std::vector<Rgb> pixels = decodePng(readFile(dir / "basins.png"), w, h);
    ASSERT_EQ(pixels.size(), 576u);
    std::size_t boundary = 0;
    const Palette& palette = defaultPalette();
    for (std::size_t k = 0; k < best.size(); ++k) {
        // The member list counts cells from 1, so cell k of the arrays is looked up as k + 1. It
        // holds the sink's group too, which is why the dark colour also asks for best[k] > 0.
        const bool persistent = std::find(members.begin(), members.end(), k + 1) != members.end();
        // Persistent cells dark in their group's colour, cells of more than one
        // domicile greyed, the rest in their most probable group's colour.
        const Rgb expected = best[k] > 0 && persistent ? attractorColour(palette, static_cast<std::size_t>(best[k] - 1))
                             : domicile[k] > 1 ? uncertainColour(palette, static_cast<std::size_t>(std::max(0, best[k])))
                             : best[k] <= 0            ? sinkColour()
                                                       : basinColour(palette, static_cast<std::size_t>(best[k] - 1));
        // The picture is stored from the top down, so the row is turned over: cell 25 on a grid of
        // 24 by 24 is column 1 of row 22, pixel 529.
        EXPECT_TRUE(same(pixels[(h - 1 - k / w) * w + k % w], expected)) << k;
        // The comparison adds 1 for a cell with more than one domicile. The total must agree with
        // the summary's own count and must not be zero, so the greyed colour is known to have been
        // tested.
        boundary += domicile[k] > 1;
    }
    EXPECT_EQ(boundary, summary.at("boundary_cells").get<std::size_t>());
    EXPECT_GT(boundary, 0u);
    expectRendersAtItsSize(dir / "basins.svg", root / "g.png");

    // On one thread, a second later: the same bytes in every file.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The pause is longer than a second, so a time of writing kept to the second inside one of the
    // files would make it differ. The thread count is changed as well, so the result may not
    // depend on how the work was divided.
    ASSERT_EQ(run("run --model duffing --method gcm --samples 2 --cells 24,24 --threads 1 --quiet --out g1").code, 0);
    for (const char* file : {"summary.json", "cells.h5", "basins.png", "basins.svg"})
        EXPECT_TRUE(readFile(dir / file) == readFile(work / "g1" / file)) << file;

    // The run lets its transitions go after the Markov analysis; one whose
    // figures read them to the end writes the same datasets and attributes.
    ASSERT_EQ(run("run --model duffing --method gcm --samples 2 --cells 24,24 --threads 2 --quiet "
                  "--figure basins,measure --out kept")
                  .code,
              0);
    EXPECT_TRUE(fs::exists(work / "kept" / "measure.svg"));
    // cells.h5 is left out of this comparison by bytes, because keeping the transitions longer may
    // change the layout of the file. Its contents are compared instead.
    for (const char* file : {"summary.json", "basins.png", "basins.svg"})
        EXPECT_TRUE(readFile(dir / file) == readFile(work / "kept" / file)) << file;
    const std::map<std::string, std::string> lean = test::hdf5Contents((dir / "cells.h5").string());
    const std::map<std::string, std::string> kept = test::hdf5Contents((work / "kept" / "cells.h5").string());
    // Makes sure that the maps hold the large datasets in question; two maps without them could be
    // equal and prove nothing.
    ASSERT_TRUE(lean.count("transitions/row_start") && lean.count("absorption/probability"));
    EXPECT_TRUE(lean == kept);
}

TEST_F(MapProgram, BadInvocationsNameTheProblemAndWriteNothing)
{
    // A plain file where a directory is needed, and below it a directory with someone else's file
    // in it, set up the refusals with exit code 3.
    std::ofstream(work / "blocker") << "a file\n";
    fs::create_directories(work / "used");
    std::ofstream(work / "used" / "notes.txt") << "someone else's\n";
    std::ofstream(work / "typo.toml") << "model = \"brake\"\nBETTA = 0.1\n";
    std::ofstream(work / "value.toml") << "[run]\nmodel = \"henon\"\ncells = [10, \"x\"]\n";
    std::ofstream(work / "flag.toml") << "model = \"henon\"\nquiet = 1\n";
    fs::create_directories(work / "badplan");
    // This is valid JSON but not a plan, so merge must notice the wrong structure and not stop at
    // a syntax error.
    std::ofstream(work / "badplan" / "sweep-plan.json") << "{\"vary\": 3}\n";
    const std::string models = "valid models: brake, microchaos-static, microchaos-dynamic, pendulum, henon, duffing";
    const std::string runOptions =
        "valid options: --help, --model, --map, --param, --center, --width, --cells, --threads, --quiet, --stages, --out, --force, "
        "--method, --samples, --basins, --quasi-threshold, --merge, --save, --metrics, --figure, --format, --size, "
        "--dpi, --font-size, --stretch, --title, --xlabel, --ylabel, --palette, --group, --axes, --at, --coordinate, "
        "--config";
    // Exit code 2 stands for a wrong command line or config, 1 for a damaged plan, 3 for the
    // output directory and 4 for memory. 100000,100000 gives 10^10 cells and breaks the limit on
    // their number, whereas 65535,65535 gives 4294836225, just below 4294967294, and so gets as
    // far as the memory check.
    const struct {
        std::string args;
        std::string message;
        int code;
    } cases[] = {
        {"", "A command is required; valid commands: models, run, sweep, merge, analyze, figure", 2},
        {"frob", "Unknown command 'frob'; valid commands: models, run, sweep, merge, analyze, figure", 2},
        {"run", "--model is required; " + models, 2},
        {"run --model henom", "Unknown model 'henom'; " + models, 2},
        {"run --model henon --cell 10,10", "Unknown option '--cell' for 'run'; " + runOptions, 2},
        {"run --model henon 10", "Unexpected argument '10' for 'run'; " + runOptions, 2},
        {"run --model brake --param BETTA=0.1",
         "Unknown parameter 'BETTA' for model 'brake'; valid parameters: alpha, beta, D, MU0, Vbelt, Res, dT", 2},
        {"run --model brake --param beta=1,5", "Invalid value for parameter beta: '1,5' is not a number", 2},
        {"run --model brake --param 'D= '", "Invalid value for parameter D: ' ' is not a number", 2},
        {"run --model henon --param a=nan", "Invalid value for parameter a: 'nan' is not finite", 2},
        {"run --model henon --center 0,1e400", "Invalid value for --center: '1e400' is not finite", 2},
        {"run --model henon --width 0,4", "--width must be > 0 in every dimension, got '0,4'", 2},
        {"run --model henon --width 4", "--width needs 2 values (x, y), got '4'", 2},
        {"run --model henon --cells 0,40", "--cells must be > 0 in every dimension, got '0,40'", 2},
        {"run --model henon --cells 100000,100000", "--cells '100000,100000' gives more than 4294967294 cells", 2},
        {"run --model henon --method gcm --samples 0", "--samples must be at least 1", 2},
        {"run --model henon --threads many", "Invalid value for --threads: 'many' is not a whole number", 2},
        {"run --model henon --config none.toml", "Cannot read config file none.toml", 2},
        {"run --config typo.toml",
         "typo.toml, line 2: unknown config key 'BETTA'; valid keys: model, map, param, center, width, cells, "
         "threads, quiet, stages, out, force, method, samples, basins, quasi-threshold, merge, save, metrics, figure, format, "
         "size, dpi, font-size, stretch, title, xlabel, ylabel, palette, group, axes, at, coordinate",
         2},
        {"run --config value.toml", "Invalid value for --cells: 'x' is not a whole number", 2},
        {"run --config flag.toml", "flag.toml, line 2: config key 'quiet' must be true or false", 2},
        {"run --model henon --samples 4", "--samples applies only to --method gcm", 2},
        {"sweep --model henon", "--vary is required for a sweep: NAME=START:STOP:STEP or NAME=V1,V2,...", 2},
        {"sweep --model henon --vary a=1:0:0.1", "Invalid --vary 'a=1:0:0.1': STEP goes away from STOP", 2},
        {"sweep --model henon --param a=1.2 --vary a=1:1.4:0.1", "Parameter a is set by both --param and --vary", 2},
        {"merge badplan", "badplan/sweep-plan.json is damaged: not a tessara-map sweep plan", 1},
        {"sweep --model henon --vary c=1,2",
         "--vary: Unknown parameter 'c' for model 'henon'; valid parameters: a, b", 2},
        {"run --model henon --out blocker/sub", "Cannot create output directory blocker/sub: Not a directory", 3},
        {"run --model henon --out blocker", "Output path blocker exists and is not a directory", 3},
        {"run --model henon --out used", "Output directory used is not empty; use --force to write into it", 3},
        {"sweep --model henon --vary a=1,2 --out used",
         "Output directory used is not empty; use --force to write into it", 3},
        {"sweep --model henon --vary a=1,2 --out used --resume",
         "Cannot resume: used holds no sweep (sweep-plan.json is missing)", 3},
        {"run --model henon --cells 65535,65535 --out big", "", 4},
        {"run --model henon --method gcm --samples 100 --cells 30000,30000 --out big", "", 4},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args;
        // For memory the start alone is compared, because the amounts that follow are figures
        // worked out for the grid. In the other cases the whole text counts, so a second line on
        // standard error would fail.
        if (c.code == 4)
            EXPECT_EQ(r.err.rfind("tessara-map: Not enough memory: the grid needs about ", 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, "tessara-map: " + c.message + "\n") << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    // Nothing was created or touched.
    std::vector<std::string> entries;
    // Looked at once, after the last case, so a file left by any of them shows up here. The
    // expected list is what the test itself put there before the loop.
    for (const auto& e : fs::recursive_directory_iterator(work))
        entries.push_back(fs::relative(e.path(), work).string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"badplan", "badplan/sweep-plan.json", "blocker", "flag.toml",
                                                 "typo.toml", "used", "used/notes.txt", "value.toml"}));
}

// Model files run as the built-in models do: same cells where the equations are the same, n-D grids
// in n-D arrays; bad files and options stop with a message and write nothing.
TEST_F(MapProgram, ModelFilesRunLikeBuiltInModels)
{
    // Programs started from here inherit the variable, so anything they cache under it goes into
    // the test's own directory. It lies beside work, not in it, and does not disturb the listing
    // of work further down.
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    const std::string models = std::string(TESSARA_SOURCE_DIR) + "/examples/models/";
    std::ofstream(work / "typo.toml") << "kind = \"map\"\nstate = [\"x\"]\n[equations]\nx = \"sin(x) + alpah\"\n";
    std::ofstream(work / "section.toml") << "kind = \"poincare\"\nsection = \"w\"\nstate = [\"x\", \"y\"]\n"
                                            "[equations]\nx = \"y\"\ny = \"-x\"\n";
    // A message may stand anywhere in standard error, so just its telling part is given. With
    // omega = -1 the period 2 pi / omega is -6.283185, and with omega = 0 it is infinite; both are
    // refused because a period must be positive.
    const struct {
        std::string args;
        std::string message;
    } refused[] = {
        {"run --model typo.toml",
         "typo.toml:4:15: unknown name 'alpah'\n    x = \"sin(x) + alpah\"\n                  ^"},
        {"run --model section.toml", "section.toml:2:12: unknown name 'w'"},
        {"run --model " + models + "duffing.ode", "does not say which kind of map it is"},
        {"run --model " + models + "duffing.ode --map flow:T", "a flow is autonomous, but the equation of 'v' uses t"},
        {"run --model " + models + "duffing.ode --map stroboscopic", "give the time, as stroboscopic:T"},
        {"run --model " + models + "duffing.toml --param omega=0", "the period is inf; it must be > 0"},
        {"sweep --model " + models + "duffing.toml --vary omega=1,-1", "the period is -6.283185; it must be > 0"},
        {"run --model henon --map flow:1", "--map applies to model files only, not to the built-in model 'henon'"},
        {"run --model missing.toml", "missing.toml: cannot read the model file"},
        {"run --model " + models + "lorenz.toml --cells 10,10", "--cells needs 3 values (x, y, z), got '10,10'"},
        {"models typo.toml", "typo.toml:4:15: unknown name 'alpah'"},
    };
    for (const auto& c : refused) {
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ":\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(work))
        entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"section.toml", "typo.toml"}));

    // Each pair runs the same equations once from a file and once built in. The second one spells
    // out the kind of map, the centre and the width, so that the file's run covers the same box as
    // the built-in default.
    const std::pair<std::string, std::string> same[] = {
        {"--model " + models + "henon.toml --cells 60,60", "--model henon --cells 60,60"},
        {"--model " + models + "duffing.ode --map stroboscopic:T --center 0,0 --width 4,4 --cells 30,30",
         "--model duffing --cells 30,30"},
    };
    int k = 0;
    for (const auto& [file, builtIn] : same) {
        // The initializers run from left to right, so a and b get the same number, a0 and b0, and
        // k goes up after that.
        const std::string a = "a" + std::to_string(k), b = "b" + std::to_string(k++);
        ASSERT_EQ(run("run --quiet --save all " + file + " --out " + a).code, 0) << file;
        ASSERT_EQ(run("run --quiet --save all " + builtIn + " --out " + b).code, 0) << builtIn;
        // image is not saved by default, which is why both runs ask for --save all. The three sets
        // must agree cell for cell, not just nearly.
        for (const char* set : {"image", "group", "step"})
            EXPECT_EQ(readDataset<std::uint32_t>(work / a / "cells.h5", set, H5T_NATIVE_UINT32),
                      readDataset<std::uint32_t>(work / b / "cells.h5", set, H5T_NATIVE_UINT32))
                << file << " " << set;
    }
    // A three-dimensional grid keeps its shape, slowest axis first; the default directory is the file's stem.
    ASSERT_EQ(run("run --quiet --model " + models + "lorenz.toml --cells 6,5,4").code, 0);
    std::vector<hsize_t> dims;
    readDataset<std::uint32_t>(work / "lorenz" / "cells.h5", "group", H5T_NATIVE_UINT32, &dims);
    // The sizes come back in reverse: --cells 6,5,4 is stored as 4 by 5 by 6, with the first axis
    // fastest, as on two-dimensional grids.
    EXPECT_EQ(dims, (std::vector<hsize_t>{4, 5, 6}));
    EXPECT_TRUE(fs::exists(work / "lorenz" / "basins.png"));

    const Result r = run("models " + models + "duffing.ode");
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* text : {"(kind from --map model file)", "  state: x, v", "    omega                 1",
                             "duffing.ode:8: initial data read past"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << " in\n" << r.out;
}

TEST_F(MapProgram, HelpVersionAndModels)
{
    Result r = run("--version");
    EXPECT_EQ(r.code, 0);
    // The whole output is compared, so this line must be changed together with the program's
    // version number.
    EXPECT_EQ(r.out, "tessara-map 0.4.0\n");
    for (const char* command : {"--help", "run --help", "sweep --help", "models --help"}) {
        r = run(command);
        EXPECT_EQ(r.code, 0) << command;
        EXPECT_NE(r.out.find("Exit codes:"), std::string::npos) << command;
        EXPECT_NE(r.out.find("  4    the grid does not fit in memory"), std::string::npos) << command;
    }
    EXPECT_NE(run("sweep --help").out.find("--vary NAME=VALUES"), std::string::npos);
    r = run("models");
    EXPECT_EQ(r.code, 0);
    for (const char* text : {"henon (HenonMap)", "duffing (DuffingMap)", "    omega                 1  forcing frequency",
                             "    MU0                 0.3", "  state: phi, omega", "pendulum (InvPend2D)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST_F(MapProgram, ForceWritesIntoAUsedDirectoryAndConfigFilesWork)
{
    fs::create_directories(work / "used");
    std::ofstream(work / "used" / "notes.txt") << "kept\n";
    // force and quiet are set in the file and not on the command line. The run can only succeed in
    // the used directory if the file's force counts, and 30 * 20 gives the 600 cells expected
    // below.
    std::ofstream(work / "map.toml") << "model = \"henon\"\ncells = [30, 20]\nout = \"used\"\nforce = true\n"
                                        "param = [\"a=1.2\"]\nquiet = true\n";
    const Result r = run("run --config map.toml");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(work / "used" / "notes.txt"), "kept\n");
    const json summary = json::parse(readFile(work / "used" / "summary.json"));
    EXPECT_EQ(summary.at("grid").at("cells"), 600);
    EXPECT_EQ(summary.at("parameters").at("a"), 1.2);
}

// A sweep forced into the directory of another reruns every run: a complete run of other values is
// not taken for one of its own.
TEST_F(MapProgram, ForcedSweepOverAnotherSweepRunsItsOwnValues)
{
    // Both sweeps have two values, so the second finds run_0000 and run_0001 already there and
    // marked complete, but for a = 1.0 and 1.1.
    ASSERT_EQ(run("sweep --model henon --cells 30,30 --vary a=1.0,1.1 --out s --quiet").code, 0);
    const Result r = run("sweep --model henon --cells 30,30 --vary a=0.5,1.4 --out s --force");
    ASSERT_EQ(r.code, 0) << r.err;
    // --quiet is left out of the forced sweep, so that a skipped run would be reported and could
    // be found here.
    EXPECT_EQ(r.out.find("skipped"), std::string::npos) << r.out;
    const json sweep = json::parse(readFile(work / "s" / "sweep.json"));
    for (const json& one : sweep.at("runs")) {
        const json summary = json::parse(readFile(work / "s" / one.at("directory").get<std::string>() / "summary.json"));
        EXPECT_EQ(summary.at("parameters").at("a"), one.at("value"));
    }
    // A run whose files do not fit the plan counts as not complete and is run again on --resume.
    fs::copy_file(work / "s" / "run_0000" / "summary.json", work / "s" / "run_0001" / "summary.json",
                  fs::copy_options::overwrite_existing);
    // The two runs are now unfinished for different reasons: run_0000 has no marker, and run_0001
    // has a marker but the summary of a = 0.5 where the plan says 1.4. The resume has to notice
    // the second by what the file says.
    fs::remove(work / "s" / "run_0000" / "complete");
    const Result resumed = run("sweep --model henon --cells 30,30 --vary a=0.5,1.4 --out s --resume --quiet");
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_EQ(json::parse(readFile(work / "s" / "run_0001" / "summary.json")).at("parameters").at("a"), 1.4);
}

// The Hénon map below a = -(1 - b)^2 / 4 has no attractor; its stable fixed point enters the box
// [-2, 2]^2 at a = -0.1 (on the face x = 2, where an orbit that overshoots leaves the box) and moves in,
// and the cell map's cycle near it changes period and size on the way: one attractor, a fixed point
// (period 1) at every value inside, id 1 throughout.
TEST_F(MapProgram, SweepContinuesAnAttractorThatAppearsPersistsAndChanges)
{
    const Result r = run("sweep --model henon --cells 60,60 --vary a=-0.2,-0.05,0,0.1,0.2 --out s");
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = work / "s";
    for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(fs::exists(dir / ("run_000" + std::to_string(k)) / "complete")) << k;
    const json sweep = json::parse(readFile(dir / "sweep.json"));
    const json& runs = sweep.at("runs");
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(sweep.at("parameter"), "a");
    // At a = -0.2 there is no attractor, so the whole box belongs to the sink. Run 0 is for that
    // reason left out of the loops below, which start at 1.
    EXPECT_TRUE(runs[0].at("attractors").empty());
    EXPECT_EQ(runs[0].at("sink_fraction"), 1.0);
    std::vector<std::string> shapes;
    for (std::size_t k = 1; k < 5; ++k) {
        const json& attractors = runs[k].at("attractors");
        ASSERT_EQ(attractors.size(), 1u) << k;
        EXPECT_EQ(attractors[0].at("id"), 1) << k;
        EXPECT_EQ(attractors[0].at("kind"), "fixed point") << k;
        EXPECT_EQ(attractors[0].at("periods"), json::parse("[1]")) << k;
        const json run = json::parse(readFile(dir / runs[k].at("directory").get<std::string>() / "summary.json"));
        // The simple mapping's period and number of periodic cells, joined to one text. They
        // describe the cell cycle, in contrast to the periods from sweep.json above, which stay at
        // 1.
        shapes.push_back(run.at("attractors")[0].at("periods").dump() +
                         run.at("attractors")[0].at("periodic_cells").dump());
    }
    // The cell cycles change on the way; the attractor does not.
    EXPECT_NE(std::adjacent_find(shapes.begin(), shapes.end(), std::not_equal_to<>()), shapes.end());
    // Runs are counted from 0, so the attractor first seen at a = -0.05 begins in run 1.
    EXPECT_EQ(sweep.at("attractors"), json::parse(R"([{"id": 1, "first_run": 1, "last_run": 4}])"));

    // One CSV row per run and attractor, with the same ids and fractions.
    std::istringstream csv(readFile(dir / "sweep.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "run,a,id,run_attractor,period,cells,basin_fraction,kind,lower,upper,persistence");
    // Run 0 has no attractor and therefore no row, so the first line after the heading belongs to
    // run 1.
    for (std::size_t k = 1; k < 5; ++k) {
        ASSERT_TRUE(std::getline(csv, line));
        const json& a = runs[k].at("attractors")[0];
        std::string periods;
        // Several periods are joined by semicolons, because a comma would begin a new column.
        for (const json& p : a.at("periods"))
            periods += (periods.empty() ? "" : ";") + p.dump();
        // The numbers are written as the JSON prints them, so both files must use the same digits.
        // The line ends in a comma because the last column, persistence, has no value here.
        EXPECT_EQ(line, std::to_string(k) + "," + runs[k].at("value").dump() + ",1,1," + periods + "," +
                            a.at("attractor_cells").dump() + "," + a.at("basin_fraction").dump() + ",fixed point," +
                            a.at("lower").dump() + "," + a.at("upper").dump() + ",");
    }
    EXPECT_FALSE(std::getline(csv, line));

    expectRendersAtItsSize(dir / "sweep.svg", root / "sweep.png");
}

// The forced Duffing oscillator keeps one attractor in each well while f grows from 0; the solver's
// table order of the two swaps, the right well's cell cycle changes length while the attractor stays
// a fixed point, and at f = 0.12 two more appear. The continued ids follow the wells (the sign of the
// centroid's x), new ones get new ids.
TEST_F(MapProgram, ContinuedIdsFollowTheAttractorsNotTheTableOrder)
{
    const Result r = run("sweep --model duffing --cells 32,32 --threads 2 --vary f=0:0.12:0.04 --out s --quiet");
    ASSERT_EQ(r.code, 0) << r.err;
    const json sweep = json::parse(readFile(work / "s" / "sweep.json"));
    const json& runs = sweep.at("runs");
    // START:STOP:STEP includes the stop, so 0:0.12:0.04 gives the four values 0, 0.04, 0.08 and
    // 0.12.
    ASSERT_EQ(runs.size(), 4u);
    std::vector<std::vector<int>> ids, tableOrder;
    std::vector<std::string> rightWell;
    for (const json& run : runs) {
        ids.emplace_back();
        tableOrder.emplace_back();
        for (const json& a : run.at("attractors")) {
            ids.back().push_back(a.at("id").get<int>());
            tableOrder.back().push_back(a.at("run_attractor").get<int>());
            const double x = a.at("centroid")[0].get<double>();
            // Ids 1 and 2 are the attractors the sweep begins with, 1 in the right well (x > 0)
            // and 2 in the left. Later ids belong to neither rule and are not checked for their
            // side.
            if (a.at("id").get<int>() <= 2) {
                EXPECT_EQ(x > 0.0, a.at("id").get<int>() == 1) << run.at("value") << ": #" << a.at("id") << " at " << x;
            }
            if (a.at("id").get<int>() == 1)
                rightWell.push_back(a.at("periods").dump());
        }
    }
    // The ids are listed in the order of each run's own table. In the third run the table has the
    // left well first, so the ids read 2, 1 while run_attractor still counts 1, 2. Numbering by
    // table position would have swapped the wells.
    EXPECT_EQ(ids, (std::vector<std::vector<int>>{{1, 2}, {1, 2}, {2, 1}, {1, 2, 3, 4}}));
    EXPECT_EQ(tableOrder, (std::vector<std::vector<int>>{{1, 2}, {1, 2}, {1, 2}, {1, 2, 3, 4}}));
    EXPECT_EQ(rightWell, (std::vector<std::string>{"[1]", "[1]", "[1]", "[1]"}));
    EXPECT_EQ(sweep.at("attractors"), json::parse(R"([{"id": 1, "first_run": 0, "last_run": 3},
        {"id": 2, "first_run": 0, "last_run": 3}, {"id": 3, "first_run": 3, "last_run": 3},
        {"id": 4, "first_run": 3, "last_run": 3}])"));
}

// Waits up to five minutes, so that slow builds (sanitizers, two cores) get there too.
bool waitFor(const fs::path& path, pid_t pid)
{
    // 60000 pauses of 5 ms make the 300 seconds. The path is tested before the process, so a file
    // that is already there counts even if the program has ended.
    for (int k = 0; k < 60000; ++k) {
        if (fs::exists(path))
            return true;
        int status = 0;
        // With WNOHANG the call returns at once, and gives pid when the program has ended. That
        // also collects the process, so after a false result of this kind there is nothing left to
        // wait for.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Killed after its second run, interrupted after its fifth, the sweep is resumed and ends exactly as an
// uninterrupted one.
TEST_F(MapProgram, ResumeAfterAKilledAndAnInterruptedSweep)
{
    // The range gives 12 values, run_0000 to run_0011. --quiet has to stay the last element,
    // because the list is reused further down without its last one.
    const std::vector<std::string> sweep = {"sweep", "--model", "duffing", "--cells", "24,24", "--threads", "1",
                                            "--vary", "f=0.1:0.32:0.02", "--quiet"};
    std::vector<std::string> args = sweep;
    args.insert(args.end(), {"--out", "s"});
    pid_t pid = start(args);
    ASSERT_TRUE(waitFor(work / "s" / "run_0001" / "complete", pid));
    // SIGKILL cannot be caught, so the program gets no chance to tidy up. The resume has to cope
    // with whatever was on disk at that moment.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_FALSE(fs::exists(work / "s" / "sweep.csv"));
    // The last run is unfinished, which shows that the sweep was stopped on its way and had not
    // simply ended before the signal.
    EXPECT_FALSE(fs::exists(work / "s" / "run_0011" / "complete"));

    args.push_back("--resume");
    pid = start(args);
    ASSERT_TRUE(waitFor(work / "s" / "run_0004" / "complete", pid));
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 130 is 128 + 2, the usual code for SIGINT. The program must catch the signal and exit by
    // itself, or WIFEXITED above would be false.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(readFile(root / "err.txt"), "tessara-map: Interrupted\n");
    EXPECT_FALSE(fs::exists(work / "s" / "sweep.csv"));

    std::string resume;
    // Leaves out the last element, --quiet, so that the lines about skipped runs are printed. The
    // words are joined with spaces because run hands them to a shell.
    for (std::size_t k = 0; k + 1 < sweep.size(); ++k)
        resume += sweep[k] + " ";
    const Result r = run(resume + "--out s --resume");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("run_0000  f = 0.1  (complete, skipped)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("run_0004  f = 0.18  (complete, skipped)"), std::string::npos) << r.out;
    // The newline directly after the value means that no remark about skipping follows, so this
    // run was computed now. Run 4 is f = 0.1 + 4 * 0.02 = 0.18.
    EXPECT_NE(r.out.find("run_0011  f = 0.32\n"), std::string::npos) << r.out;

    const Result fresh = run(resume + "--out fresh --quiet");
    ASSERT_EQ(fresh.code, 0) << fresh.err;
    EXPECT_EQ(readFile(work / "s" / "sweep.csv"), readFile(work / "fresh" / "sweep.csv"));
    EXPECT_EQ(readFile(work / "s" / "sweep.json"), readFile(work / "fresh" / "sweep.json"));
    // No name may contain .tmp., so whatever the killed program left half-written under such a
    // name must be gone by the end of the resume.
    for (const auto& e : fs::recursive_directory_iterator(work / "s"))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();

    const Result other = run("sweep --model duffing --cells 24,24 --vary f=0.1,0.2 --out s --resume");
    EXPECT_EQ(other.code, 3);
    EXPECT_EQ(other.err, "tessara-map: Cannot resume: s holds a different sweep\n");
}

// The plan records the basin method, the quasi-persistence threshold and the
// figure options: a resume or an array task that changes one is refused with
// the options named, before anything is run; the sweep's own values go on.
// --basins accurate follows the orbits by the model's accurate copy, and says so.
TEST_F(MapProgram, AccurateBasinsSayTheyFollowedAccurateOrbits)
{
    for (const std::string basins : {"orbit", "accurate"}) {
        const Result r = run("run --model duffing --cells 24,24 --threads 2 --quiet --basins " + basins + " --out " + basins);
        ASSERT_EQ(r.code, 0) << r.err;
        const json summary = json::parse(readFile(work / basins / "summary.json"));
        // The flag must be false for orbit as well as true for accurate, so a summary that said
        // yes regardless would fail.
        EXPECT_EQ(summary.at("dynamics").at("accurate_orbits"), basins == "accurate") << basins;
    }
    const Result unknown = run("run --model duffing --cells 24,24 --quiet --basins exact --out x");
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("valid methods: orbit, accurate, cellmap"), std::string::npos) << unknown.err;
}

TEST_F(MapProgram, ResumeRefusesOtherBasinThresholdAndFigureOptions)
{
    // The text ends with a space because further options are appended to it directly.
    const std::string sweep = "sweep --model henon --cells 20,20 --vary a=1.3,1.4 --method gcm --samples 2 --quiet ";
    ASSERT_EQ(run(sweep + "--out s").code, 0);
    // The plan's bytes are kept so that, after the refusals, it can be shown that none of them
    // rewrote it.
    const std::string plan = readFile(work / "s" / "sweep-plan.json");
    const nlohmann::json recorded = nlohmann::json::parse(plan);
    EXPECT_EQ(recorded.at("version"), 2);
    EXPECT_EQ(recorded.at("basins"), "orbit");
    EXPECT_EQ(recorded.at("quasi_threshold"), 20.0);
    EXPECT_EQ(recorded.at("figures").at("palette"), "distinct");
    // The first part is added to the original command, the second is how the message must name the
    // change. Two changed options are joined by and, while the figure options are named together,
    // not one by one.
    const struct {
        std::string options;
        std::string named;
    } changed[] = {
        {"--basins cellmap", "--basins"},
        {"--basins accurate", "--basins"},
        {"--quasi-threshold 1e6", "--quasi-threshold"},
        {"--quasi-threshold inf --basins cellmap", "--basins and --quasi-threshold"},
        {"--palette tableau", "the figure options"},
        {"--format png", "the figure options"},
    };
    for (const auto& c : changed) {
        // --run-index 1 runs one value of the sweep, as an array task does. It must make the same
        // comparison with the plan as --resume.
        for (const std::string how : {"--resume", "--run-index 1"}) {
            const Result r = run(sweep + c.options + " --out s " + how);
            EXPECT_EQ(r.code, 3) << c.options << " " << how;
            EXPECT_NE(r.err.find("holds a sweep run with other " + c.named + " than given now"), std::string::npos)
                << r.err;
        }
    }
    EXPECT_EQ(readFile(work / "s" / "sweep-plan.json"), plan);
    // The same options as at first are accepted, so the refusals above come from the changed
    // options and not from resuming as such.
    const Result same = run(sweep + "--out s --resume");
    EXPECT_EQ(same.code, 0) << same.err;

    // A plan of the earlier version cannot be resumed (it does not say what its runs used), but still merges.
    nlohmann::json old = recorded;
    // The version 1 plan is made from the present one by taking out the three entries that version
    // 2 added and setting the number back.
    for (const char* key : {"basins", "quasi_threshold", "figures"})
        old.erase(key);
    old["version"] = 1;
    writeFileAtomically((work / "s" / "sweep-plan.json").string(), old.dump(2) + "\n");
    const Result earlier = run(sweep + "--out s --resume");
    EXPECT_EQ(earlier.code, 3);
    EXPECT_NE(earlier.err.find("planned by an earlier tessara"), std::string::npos) << earlier.err;
    EXPECT_EQ(run("merge s --quiet").code, 0);
}

// The bar and its time left go to a terminal, never into a pipe or file.
TEST_F(MapProgram, ProgressBarOnlyOnATerminal)
{
    int master = -1;
    // forkpty gives the child a new terminal as its standard input, output and error. What the
    // program writes there is read from master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(work.c_str()) != 0)
            _exit(127);
        // The list of arguments ends with a null pointer, cast to char* because a variadic call
        // does not convert it by itself.
        execl(TESSARA_MAP_BINARY, TESSARA_MAP_BINARY, "run", "--model", "duffing", "--cells", "24,24", "--threads",
              "1", "--out", "tty", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (;;) {
        // Reading comes before waitpid: a program whose terminal buffer is full would block, and
        // waiting for it first could last for ever. Once the child has closed the terminal, Linux
        // reports an error and not an end of file, so both 0 and -1 end the loop.
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        screen.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    // The bar begins with a carriage return, which redraws it in place: hashes for the part done,
    // dots for the rest, then the percentage and the seconds left.
    EXPECT_TRUE(std::regex_search(screen, std::regex("\\r\\[#+\\.*\\] +[0-9]+%  [0-9]+ s left"))) << screen;
    EXPECT_NE(screen.find("basin fraction"), std::string::npos);

    // Both streams into a pipe, and standard error into a file.
    const std::string piped = "cd '" + work.string() + "' && '" TESSARA_MAP_BINARY
                              "' run --model duffing --cells 24,24 --threads 1 --out pipe 2>&1 </dev/null | cat >'" +
                              (root / "piped.txt").string() + "'";
    // The status of a pipeline is that of its last command, here cat. Whether the program itself
    // finished is seen from the table looked for in the text.
    ASSERT_EQ(std::system(piped.c_str()), 0);
    const std::string text = readFile(root / "piped.txt");
    EXPECT_NE(text.find("basin fraction"), std::string::npos) << text;
    EXPECT_EQ(text.find("left"), std::string::npos) << text;
    // A carriage return would mean that a bar was drawn, even one without a time left.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const Result filed = run("run --model duffing --cells 24,24 --threads 1 --out file");
    ASSERT_EQ(filed.code, 0);
    EXPECT_EQ(filed.err, "");
}

}  // namespace
}  // namespace tessara
