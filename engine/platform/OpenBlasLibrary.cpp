// Linux implementation: dlopen, dlsym and dlclose.
#include "engine/platform/OpenBlasLibrary.h"

#include <dlfcn.h>

#include "engine/platform/FileKind.h"
#include "engine/platform/Settings.h"

namespace korvat {

OpenBlasSetNumThreadsFn* blasSetNumThreads = nullptr;
CblasSgemvFn* blasSgemv = nullptr;
CblasSgemmFn* blasSgemm = nullptr;
CblasSaxpbyFn* blasSaxpby = nullptr;
CblasSomatcopyFn* blasSomatcopy = nullptr;
CblasSscalFn* blasSscal = nullptr;

namespace {

template <typename Fn>
bool resolve(void* handle, const char* name, Fn*& entry, const char*& missing)
{
    entry = reinterpret_cast<Fn*>(dlsym(handle, name));
    if (entry == nullptr)
        missing = name;
    return entry != nullptr;
}

void publish(const OpenBlasEntryPoints& entries)
{
    blasSetNumThreads = entries.setNumThreads;
    blasSgemv = entries.sgemv;
    blasSgemm = entries.sgemm;
    blasSaxpby = entries.saxpby;
    blasSomatcopy = entries.somatcopy;
    blasSscal = entries.sscal;
}

// Owns the process-wide library and keeps the process-wide entry points in step
// with it.
struct ProcessLibrary
{
    ProcessLibrary() { publish(library.entryPoints()); }
    ~ProcessLibrary() { publish({}); }

    OpenBlasLibrary library;
};

} // namespace

OpenBlasLibrary::OpenBlasLibrary()
{
    std::string whyEmpty;
    const std::string path = readSettingString("openblas", whyEmpty);
    if (path.empty())
    {
        why = whyEmpty;
        return;
    }
    const std::string settings = settingsFilePath();
    load(path);
    if (!isLoaded())
        why = "settings file " + settings + " read: its \"openblas\" " + why;
}

OpenBlasLibrary::OpenBlasLibrary(const std::string& path)
{
    if (path.empty())
        why = "no library named";
    else
        load(path);
}

void OpenBlasLibrary::load(const std::string& path)
{
    // dlopen of a named pipe waits for a writer for ever, and a device may never end: only a
    // regular file is loaded. A bare name is searched for by dlopen itself.
    if (path.find('/') != std::string::npos)
        if (const std::string notRegular = whyNotARegularFile(path); !notRegular.empty())
        {
            why = "library " + path + " refused: " + notRegular;
            return;
        }
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* error = dlerror();
        why = "library " + path + " cannot be loaded: " + (error != nullptr ? error : "no reason");
        return;
    }
    const char* missing = nullptr;
    const bool complete =
        resolve(handle, "openblas_set_num_threads", entries.setNumThreads, missing) &&
        resolve(handle, "cblas_sgemv", entries.sgemv, missing) &&
        resolve(handle, "cblas_sgemm", entries.sgemm, missing) &&
        resolve(handle, "cblas_saxpby", entries.saxpby, missing) &&
        resolve(handle, "cblas_somatcopy", entries.somatcopy, missing) &&
        resolve(handle, "cblas_sscal", entries.sscal, missing);
    if (!complete)
    {
        // A library without every entry point would leave a null pointer for the
        // stubs to call: it does not count as loaded.
        dlclose(handle);
        handle = nullptr;
        entries = {};
        why = "library " + path + " lacks the entry point " + missing;
    }
}

OpenBlasLibrary::~OpenBlasLibrary()
{
    if (handle != nullptr)
        dlclose(handle);
}

const OpenBlasLibrary& openBlas()
{
    static ProcessLibrary process;
    return process.library;
}

} // namespace korvat
