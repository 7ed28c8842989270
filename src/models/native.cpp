// Generation, compilation, caching and loading of native code for model files.
#include <tessara/models/native.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

// Turns a ModelCode into C++ source, has the machine's compiler build a shared object from it, and
// loads that to get callable functions. loadNativeModel drives the steps: it finds a compiler,
// hashes the source together with the compiler's identity into a key, and looks for that key in
// the user's cache. On a miss it compiles and, where there is a cache, stores the result. Both
// ways end in loadBytes, which loads from memory and not from the cache file. Failure gives a null
// pointer and a reason in `notice`.
extern char** environ;

namespace tessara {

namespace {

// These flags are part of the cache key through compilerIdentity, so changing one makes old
// entries unused. -ffp-contract=off stops the compiler from fusing a multiplication and an
// addition, which would round differently. "-x c++" applies to the files named after it, so the
// source must follow.
const char* const compilerFlags[] = {"-std=c++17", "-O2", "-fPIC", "-shared", "-ffp-contract=off", "-x", "c++"};
// Has no terminating zero, so it is always used together with sizeof magic.
const char magic[8] = {'T', 'S', 'R', 'N', 'A', 'T', '1', '\n'};
constexpr std::size_t digestSize = 32;

// Returns the 32 raw bytes, which may include zeros; hex() makes the 64-character form that serves
// as a file name.
std::string sha256(const std::string& bytes)
{
    std::array<unsigned char, digestSize> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return std::string(digest.begin(), digest.end());
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        // Without the cast, a byte above 127 could be negative and index outside the table. 0xaf
        // gives 'a' and then 'f'.
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Maps a slot index to the variable that holds it in the generated code. States come first, then
// parameters, the time and the quantities: with stateCount 2 and timeSlot 5, slot 1 is s[1], slot
// 4 is p[2], slot 5 is t and slot 6 is q0.
std::string slotName(const ModelCode& c, std::size_t k)
{
    if (k < c.stateCount())
        return "s[" + std::to_string(k) + "]";
    if (k < c.timeSlot())
        return "p[" + std::to_string(k - c.stateCount()) + "]";
    if (k == c.timeSlot())
        return "t";
    return "q" + std::to_string(k - c.timeSlot() - 1);
}

bool readFile(const std::string& path, std::string& bytes, bool ownOnly)
{
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The type and owner are then
    // checked on the open descriptor, so they belong to the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!ownOnly || st.st_uid == ::geteuid());
    bytes.clear();
    std::array<char, 65536> buffer{};
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file; a negative count is an error, and `bytes` may then hold a
        // part of the file, so callers must heed the result.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from `done` until all are
        // out.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A file of the given bytes under `directory`, by a temporary name and a rename.
bool writeEntry(const std::string& directory, const std::string& name, const std::string& bytes)
{
    // The temporary file lies in the target directory because rename replaces a name in one step
    // only within a file system. Another process thus finds either a whole entry or none. mkstemp
    // fills in the X's in place.
    std::string temp = directory + "/.entry-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // The data is flushed before the rename, so that the final name is not given to contents still
    // waiting to be written.
    const bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), (directory + "/" + name).c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// The directory for cache entries, created with mode 0700; empty if it is not
// a directory of this user's that only this user can use.
std::string cacheDirectory()
{
    std::string base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // Relative values are passed over, as they would make the cache depend on the working
    // directory.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/')
            return "";
        base = std::string(home) + "/.cache";
    }
    ::mkdir(base.c_str(), 0700);
    const std::string dir = base + "/tessara";
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    // The mkdir results are ignored because the directory usually exists; this test decides. lstat
    // looks at a symbolic link itself, so a link is refused, and any group or other permission bit
    // rules the directory out: 0755 fails, 0700 passes.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return "";
    return dir;
}

std::string findCompiler(std::string& notice)
{
    std::vector<std::string> names = {"c++", "g++", "clang++"};
    if (const char* chosen = std::getenv("TESSARA_CXX")) {
        const std::string c = chosen;
        // An empty value or "none" turns native code off, and `notice` says so.
        if (c.empty() || c == "none") {
            notice = "TESSARA_CXX is " + std::string(c.empty() ? "empty" : "none");
            return "";
        }
        if (c[0] == '/') {
            if (::access(c.c_str(), X_OK) == 0)
                return c;
            notice = "TESSARA_CXX (" + c + ") is not an executable";
            return "";
        }
        if (c.find('/') != std::string::npos) {
            notice = "TESSARA_CXX must be a compiler's name or absolute path";
            return "";
        }
        names = {c};
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::vector<std::string> list;
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && d[0] == '/')  // relative entries would depend on the working directory
            list.push_back(d);
    // The name takes precedence over the directory: a c++ in the last directory is preferred to a
    // g++ in the first.
    for (const std::string& name : names)
        for (const std::string& d : list) {
            const std::string candidate = d + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
    notice = "no C++ compiler found on PATH";
    return "";
}

// Describes the compiler by its path, the file that path resolves to, its size and modification
// time, and the flags. An upgrade or a redirected link thus changes the key and leads to a new
// compilation.
std::string compilerIdentity(const std::string& compiler)
{
    std::string id = compiler;
    std::array<char, PATH_MAX> resolved{};
    if (::realpath(compiler.c_str(), resolved.data()) != nullptr)
        id += std::string("\n") + resolved.data();
    struct stat st {};
    if (::stat(compiler.c_str(), &st) == 0)
        id += "\n" + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime);
    for (const char* f : compilerFlags)
        id += std::string("\n") + f;
    return id;
}

// Runs the compiler on `source` into `output`; its messages go to `log`.
bool compile(const std::string& compiler, const std::string& source, const std::string& output,
             const std::string& log)
{
    std::vector<std::string> args = {compiler};
    for (const char* f : compilerFlags)
        args.emplace_back(f);
    args.insert(args.end(), {"-o", output, source});
    // argv points into the strings of `args`, which must not change or go away until the process
    // is spawned.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1, so that error messages land in the same log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, compiler.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    // A compiler ended by a signal counts as failed, like one with a nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Loads the shared object from memory: what is loaded is exactly what was verified.
std::shared_ptr<NativeModel> loadBytes(const std::string& library, bool section, std::string& notice)
{
    const int fd = ::memfd_create("tessara-model", MFD_CLOEXEC);
    if (fd < 0 || !writeAll(fd, library)) {
        if (fd >= 0)
            ::close(fd);
        notice = "cannot hold the compiled model in memory";
        return nullptr;
    }
    // The anonymous file stays open while the library is loaded: the loader knows a library by its
    // path, and an fd number reused for another model's code must never name a loaded one.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // RTLD_NOW makes an unresolved symbol fail here and not at the first call. RTLD_LOCAL keeps
    // the function names, which are the same in every model, out of the global scope.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ::close(fd);
        notice = std::string("cannot load the compiled model: ") + ::dlerror();
        return nullptr;
    }
    auto model = std::make_shared<NativeModel>();
    // Unloads the library before closing its descriptor. The function pointers below are valid
    // only while this handle is held.
    model->library = std::shared_ptr<void>(handle, [fd](void* h) {
        ::dlclose(h);
        ::close(fd);
    });
    model->equations = reinterpret_cast<NativeModel::Equations>(::dlsym(handle, "tessara_equations"));
    if (section)
        model->section = reinterpret_cast<NativeModel::Section>(::dlsym(handle, "tessara_section"));
    // Returning here drops `model`, whose deleter unloads the library and closes the descriptor.
    if (model->equations == nullptr || (section && model->section == nullptr)) {
        notice = "the compiled model lacks its functions";
        return nullptr;
    }
    return model;
}

// Layout: 8 bytes of magic, 32 of digest, then the library. The digest covers the key too, so an
// entry moved to another key's name does not verify.
std::string entryBytes(const std::string& key, const std::string& library)
{
    return std::string(magic, sizeof magic) + sha256(key + library) + library;
}

// The library in a cache entry, or empty when the entry is not the one for `key`.
std::string verifiedLibrary(const std::string& key, const std::string& entry)
{
    const std::size_t header = sizeof magic + digestSize;
    // An entry with nothing after the 40-byte header is refused, so an empty result always means
    // failure.
    if (entry.size() <= header || entry.compare(0, sizeof magic, magic, sizeof magic) != 0)
        return "";
    const std::string library = entry.substr(header);
    return sha256(key + library) == entry.substr(sizeof magic, digestSize) ? library : "";
}

void removeQuietly(const std::string& path)
{
    ::unlink(path.c_str());
}

}  // namespace

std::string generateNativeSource(const ModelCode& c)
{
    // The names are indexed by slot, as emitCpp receives them for each expression.
    std::vector<std::string> names;
    for (std::size_t k = 0; k < c.slotCount(); ++k)
        names.push_back(slotName(c, k));
    std::ostringstream out;
    out << nativePrelude();
    // Writes the quantities as local constants in order, so q1 may use q0 but not the reverse. It
    // runs once per generated function, as locals are not shared between them.
    auto quantities = [&] {
        for (std::size_t q = 0; q < c.quantities.size(); ++q)
            out << "    const double q" << q << " = " << emitCpp(c.quantities[q], names) << ";\n";
    };
    // extern "C" keeps the name as written for dlsym. The signature must match
    // NativeModel::Equations, since the cast in loadBytes cannot check it.
    out << "extern \"C\" void tessara_equations(const double* s, double t, const double* p, double* out)\n{\n"
        << "    (void)s; (void)t; (void)p;\n";
    quantities();
    for (std::size_t k = 0; k < c.equations.size(); ++k)
        out << "    out[" << k << "] = " << emitCpp(c.equations[k], names) << ";\n";
    out << "}\n";
    if (c.definition.kind == MapKind::poincare) {
        out << "extern \"C\" double tessara_section(const double* s, double t, const double* p)\n{\n"
            << "    (void)s; (void)t; (void)p;\n";
        quantities();
        out << "    return " << emitCpp(c.section, names) << ";\n}\n";
    }
    return out.str();
}

std::shared_ptr<const NativeModel> loadNativeModel(const ModelCode& code, std::string& notice)
{
    notice.clear();
    const std::string compiler = findCompiler(notice);
    if (compiler.empty())
        return nullptr;
    const bool section = code.definition.kind == MapKind::poincare;
    const std::string source = generateNativeSource(code);
    // The zero byte separates the source from the identity, so text cannot shift from one to the
    // other and give the same key.
    const std::string key = hex(sha256(source + '\0' + compilerIdentity(compiler)));

    std::string dir = cacheDirectory();
    const bool cached = !dir.empty();
    if (cached) {
        std::string entry;
        if (readFile(dir + "/" + key + ".so", entry, true)) {
            // An entry that does not verify is treated as a miss: the model is compiled again and
            // the rename replaces the entry.
            const std::string library = verifiedLibrary(key, entry);
            if (!library.empty())
                return loadBytes(library, section, notice);
        }
    } else {
        // No safe cache: compile in a private directory and keep nothing.
        const char* tmp = std::getenv("TMPDIR");
        std::string temp = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tessara-XXXXXX";
        if (::mkdtemp(temp.data()) == nullptr) {
            notice = "no safe directory to compile the model in";
            return nullptr;
        }
        dir = temp;
    }

    std::string sourcePath = dir + "/.source-XXXXXX.cpp";
    // The 4 is the length of ".cpp", which mkstemps leaves in place. The object and the log share
    // the unique stem, so processes compiling at the same time do not collide.
    const int fd = ::mkstemps(sourcePath.data(), 4);
    if (fd < 0) {
        notice = "cannot write the model's source in " + dir;
        return nullptr;
    }
    const bool written = writeAll(fd, source);
    ::close(fd);
    const std::string stem = sourcePath.substr(0, sourcePath.size() - 4);
    const std::string objectPath = stem + ".so";
    const std::string logPath = stem + ".log";
    const bool compiled = written && compile(compiler, sourcePath, objectPath, logPath);
    std::string library;
    const bool read = compiled && readFile(objectPath, library, true);
    if (!compiled) {
        std::string log;
        readFile(logPath, log, true);
        const std::size_t end = log.find('\n');
        // Only the first line of the log is shown; if it has no newline, `end` is npos and the
        // whole log is taken.
        notice = "the compiler " + compiler + " failed" + (log.empty() ? "" : ": " + log.substr(0, end));
    }
    // The library is in memory by now, so its file can go. The removals must come before rmdir,
    // which works only on an empty directory.
    removeQuietly(sourcePath);
    removeQuietly(objectPath);
    removeQuietly(logPath);
    if (!cached)
        ::rmdir(dir.c_str());
    if (!read) {
        if (notice.empty())
            notice = "cannot read the compiled model";
        return nullptr;
    }
    if (cached)
        writeEntry(dir, key + ".so", entryBytes(key, library));  // a failed write only costs a compile next time
    return loadBytes(library, section, notice);
}

}  // namespace tessara
