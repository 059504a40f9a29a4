// Linux implementation: dlopen, dlsym and dlclose.
#include "engine/platform/OpenBlasLibrary.h"

#include <dlfcn.h>

#include "engine/platform/Settings.h"

namespace korvat {

OpenBlasSetNumThreadsFn* blasSetNumThreads = nullptr;
CblasSgemvFn* blasSgemv = nullptr;
CblasSgemmFn* blasSgemm = nullptr;
CblasSaxpbyFn* blasSaxpby = nullptr;
CblasSomatcopyFn* blasSomatcopy = nullptr;
CblasSscalFn* blasSscal = nullptr;

namespace {

template <typename Fn> bool resolve(void* handle, const char* name, Fn*& entry)
{
    entry = reinterpret_cast<Fn*>(dlsym(handle, name));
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

OpenBlasLibrary::OpenBlasLibrary() : OpenBlasLibrary(readSettingString("openblas")) {}

OpenBlasLibrary::OpenBlasLibrary(const std::string& path)
{
    if (path.empty())
        return;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return;
    const bool complete = resolve(handle, "openblas_set_num_threads", entries.setNumThreads) &&
                          resolve(handle, "cblas_sgemv", entries.sgemv) &&
                          resolve(handle, "cblas_sgemm", entries.sgemm) &&
                          resolve(handle, "cblas_saxpby", entries.saxpby) &&
                          resolve(handle, "cblas_somatcopy", entries.somatcopy) &&
                          resolve(handle, "cblas_sscal", entries.sscal);
    if (!complete)
    {
        // A library without every entry point would leave a null pointer for the
        // stubs to call: it does not count as loaded.
        dlclose(handle);
        handle = nullptr;
        entries = {};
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
