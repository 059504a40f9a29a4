#pragma once

#include <string>

namespace korvat {

// OpenBLAS, loaded at run time from the path in the setting "openblas".
//
// Declared here with our own CBLAS-compatible types, so that nothing compiles
// against a BLAS header: the enumerations carry the CBLAS codes, and every size
// and increment is a 32-bit int, as in the library's default (not 64-bit
// integer) build.

enum CblasOrder : int
{
    CblasRowMajor = 101,
    CblasColMajor = 102,
};

enum CblasTranspose : int
{
    CblasNoTrans = 111,
    CblasTrans = 112,
    CblasConjTrans = 113,
    CblasConjNoTrans = 114,
};

// openblas_set_num_threads (threads)
using OpenBlasSetNumThreadsFn = void(int threads);
// cblas_sgemv: y := alpha op(A) x + beta y
using CblasSgemvFn = void(CblasOrder order, CblasTranspose trans, int m, int n, float alpha,
                          const float* a, int lda, const float* x, int incX, float beta, float* y,
                          int incY);
// cblas_sgemm: C := alpha op(A) op(B) + beta C, op(A) m x k, op(B) k x n
using CblasSgemmFn = void(CblasOrder order, CblasTranspose transA, CblasTranspose transB, int m,
                          int n, int k, float alpha, const float* a, int lda, const float* b,
                          int ldb, float beta, float* c, int ldc);
// cblas_saxpby: y := alpha x + beta y
using CblasSaxpbyFn = void(int n, float alpha, const float* x, int incX, float beta, float* y,
                           int incY);
// cblas_somatcopy: B := alpha op(A), out of place; A is rows x cols
using CblasSomatcopyFn = void(CblasOrder order, CblasTranspose trans, int rows, int cols,
                              float alpha, const float* a, int lda, float* b, int ldb);
// cblas_sscal: x := alpha x
using CblasSscalFn = void(int n, float alpha, float* x, int incX);

// The six entry points of one loaded library, in the order they are resolved.
struct OpenBlasEntryPoints
{
    OpenBlasSetNumThreadsFn* setNumThreads = nullptr; // "openblas_set_num_threads"
    CblasSgemvFn* sgemv = nullptr;                    // "cblas_sgemv"
    CblasSgemmFn* sgemm = nullptr;                    // "cblas_sgemm"
    CblasSaxpbyFn* saxpby = nullptr;                  // "cblas_saxpby"
    CblasSomatcopyFn* somatcopy = nullptr;            // "cblas_somatcopy"
    CblasSscalFn* sscal = nullptr;                    // "cblas_sscal"
};

// The process-wide entry points that the engine's BLAS stubs call through
// without testing them. They are filled by the first call of openBlas() when the
// library loads, and stay null otherwise: build nothing that calls BLAS unless
// openBlas().isLoaded().
extern OpenBlasSetNumThreadsFn* blasSetNumThreads;
extern CblasSgemvFn* blasSgemv;
extern CblasSgemmFn* blasSgemm;
extern CblasSaxpbyFn* blasSaxpby;
extern CblasSomatcopyFn* blasSomatcopy;
extern CblasSscalFn* blasSscal;

// One loaded BLAS library. A library counts as loaded only when it opened and
// all six entry points resolved; otherwise it is closed again and every entry
// point stays null.
//
// Threading: construct and destroy on one thread while nothing calls through
// the entry points; isLoaded and entryPoints may be called from any thread.
class OpenBlasLibrary
{
public:
    // Loads the library named by the setting "openblas"; not loaded when the
    // setting is absent or empty.
    OpenBlasLibrary();
    // Loads the library at path (an empty path loads nothing).
    explicit OpenBlasLibrary(const std::string& path);
    // Closes the library when it was loaded.
    ~OpenBlasLibrary();
    OpenBlasLibrary(const OpenBlasLibrary&) = delete;
    OpenBlasLibrary& operator=(const OpenBlasLibrary&) = delete;

    bool isLoaded() const { return handle != nullptr; }
    const OpenBlasEntryPoints& entryPoints() const { return entries; }
    // Why the library is not loaded, naming the files involved (the settings
    // file that was read or refused, the library that did not load); empty when
    // it is loaded.
    const std::string& failure() const { return why; }

private:
    // Opens the library at path (not empty) and resolves its entry points.
    void load(const std::string& path);

    void* handle = nullptr;
    OpenBlasEntryPoints entries;
    std::string why;
};

// The process-wide library. The first call loads it from the setting
// "openblas" and, when it loaded, fills the six process-wide entry points; later
// calls return the same instance. It is closed, and the entry points cleared,
// when the process exits or the module that holds it is unloaded, after every
// static object built after that first call has been destroyed.
const OpenBlasLibrary& openBlas();

} // namespace korvat
