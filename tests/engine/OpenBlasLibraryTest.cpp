/*
 * Tests loading a BLAS shared library either from a given path or from the "openblas" setting, and
 * checks that it exposes six entry points. A library lacking any one of them is refused, and so is
 * a path that is not a regular file, each with an exact failure message. The SystemOpenBlas
 * fixture loads the installed OpenBLAS for each test and requires all six pointers. It then sets
 * one thread before checking sgemm, sgemv, saxpby, sscal and somatcopy against hand-worked or
 * double-precision results. Other tests match the pointers against dlsym on the resident library,
 * and check that openBlas() gives one process-wide instance whose entry points also fill the
 * global blas* pointers.
 */
#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform/OpenBlasLibrary.h"
#include "support/engine/AnsweringPipe.h"
#include "support/engine/ScratchDirectory.h"
#include "support/engine/RandomSignals.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Debian's OpenBLAS (package libopenblas0-pthread), which the set-up installs.
const std::string systemOpenBlas = "/usr/lib/x86_64-linux-gnu/libopenblas.so.0";
// Comes from a build-time macro; the tests expect complete.so and one without_<name>.so per entry
// point in this directory.
const std::string blasLikeDir = KORVAT_BLASLIKE_DIR;

// True only when all six pointers are null, which is what a refused library must expose.
bool allNull(const OpenBlasEntryPoints& e)
{
    return !e.setNumThreads && !e.sgemv && !e.sgemm && !e.saxpby && !e.somatcopy && !e.sscal;
}

// True only when all six pointers are set; SetUp needs this before calling setNumThreads.
bool noneNull(const OpenBlasEntryPoints& e)
{
    return e.setNumThreads && e.sgemv && e.sgemm && e.saxpby && e.somatcopy && e.sscal;
}

using test::randomFloats;

class SystemOpenBlas : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT failing in SetUp skips the test body, so no test calls through a missing
        // library or a null pointer.
        ASSERT_TRUE(std::filesystem::exists(systemOpenBlas)) << "scripts/setup installs it";
        ASSERT_TRUE(library.isLoaded());
        ASSERT_TRUE(noneNull(blas));
        blas.setNumThreads(1);
    }

    // library is declared before blas, so it is built first and blas binds to its entry points;
    // swapping the two would bind the reference to an unbuilt object.
    OpenBlasLibrary library{systemOpenBlas};
    const OpenBlasEntryPoints& blas = library.entryPoints();
};

// Element (r, c) of op(X) for a row-major X with leading dimension ld.
float element(const std::vector<float>& x, int ld, bool transposed, int r, int c)
{
    // For a transposed X, op(X)(r, c) is X(c, r), stored at c * ld + r; e.g. ld 2, r 1, c 2 gives
    // index 5.
    return transposed ? x[static_cast<size_t>(c * ld + r)] : x[static_cast<size_t>(r * ld + c)];
}

// op(A) is m x k and op(B) is k x n; the result is alpha op(A) op(B) + beta C.
struct GemmCase
{
    int m, n, k;
    bool transA, transB;
    float alpha, beta;
};

TEST_F(SystemOpenBlas, SgemmMatchesTheProductInDouble)
{
    const GemmCase cases[] = {
        {1, 1, 1, false, false, 1.0f, 0.0f},    {4, 3, 5, false, false, 1.0f, 0.0f},
        {16, 25, 84, false, true, 1.0f, 0.0f},  {7, 9, 13, true, false, 0.5f, 2.0f},
        {33, 17, 65, true, true, -1.0f, 0.25f}, {36, 36, 36, false, true, 2.0f, 1.0f},
    };
    // The seed advances for each matrix, so no two inputs in the run share a sequence.
    unsigned seed = 1;
    for (const GemmCase& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k << " transA "
                                          << c.transA << " transB " << c.transB);
        // op(A) is m x k, op(B) is k x n; stored row-major untransposed forms.
        const int lda = c.transA ? c.m : c.k;
        // The leading dimension is the row length of the stored form: for 16x25x84 with transB, B
        // is stored 25 x 84, so ldb is 84.
        const int ldb = c.transB ? c.k : c.n;
        const std::vector<float> a = randomFloats(static_cast<size_t>(c.m * c.k), seed++);
        const std::vector<float> b = randomFloats(static_cast<size_t>(c.k * c.n), seed++);
        // The output starts random and is kept in before, so a wrong beta term shows up.
        std::vector<float> out = randomFloats(static_cast<size_t>(c.m * c.n), seed++);
        const std::vector<float> before = out;

        blas.sgemm(CblasRowMajor, c.transA ? CblasTrans : CblasNoTrans,
                   c.transB ? CblasTrans : CblasNoTrans, c.m, c.n, c.k, c.alpha, a.data(), lda,
                   b.data(), ldb, c.beta, out.data(), c.n);

        for (int r = 0; r < c.m; ++r)
            for (int col = 0; col < c.n; ++col)
            {
                double sum = 0.0;
                for (int j = 0; j < c.k; ++j)
                    sum += double{element(a, lda, c.transA, r, j)} *
                           double{element(b, ldb, c.transB, j, col)};
                const double expected = c.alpha * sum + c.beta * double{before[r * c.n + col]};
                // The tolerance grows with the sum length; k 84 allows 1e-5 * 86 = 8.6e-4.
                EXPECT_NEAR(out[static_cast<size_t>(r * c.n + col)], expected, 1e-5 * (c.k + 2))
                    << "element " << r << ", " << col;
            }
    }
}

TEST_F(SystemOpenBlas, TransposedSgemv)
{
    // y = alpha A^T x + beta y with A 3 x 2.
    const float a[] = {1, 2, 3, 4, 5, 6};
    const float x[] = {1, -1, 2};
    float y[] = {10, 20};
    // Row-major 3 x 2 with lda 2; with CblasTrans, x has the 3 rows' length and y the 2 columns'.
    // y becomes (2 * 8 + 0.5 * 10, 2 * 10 + 0.5 * 20) = (21, 30).
    blas.sgemv(CblasRowMajor, CblasTrans, 3, 2, 2.0f, a, 2, x, 1, 0.5f, y, 1);
    // A^T x = (1 - 3 + 10, 2 - 4 + 12) = (8, 10)
    EXPECT_FLOAT_EQ(y[0], 2.0f * 8 + 5);
    EXPECT_FLOAT_EQ(y[1], 2.0f * 10 + 10);
}

TEST_F(SystemOpenBlas, SaxpbySscalAndSomatcopy)
{
    const float x[] = {1, 2, 3, 4, 5};
    float y[] = {1, 1, 1, 1, 1};
    // y = alpha x + beta y with y all ones gives 2x - 3, e.g. x 3 gives 3.
    blas.saxpby(5, 2.0f, x, 1, -3.0f, y, 1);
    for (int i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(y[i], 2.0f * x[i] - 3.0f);

    blas.sscal(5, 0.5f, y, 1);
    for (int i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(y[i], (2.0f * x[i] - 3.0f) * 0.5f);

    // A is 2 x 3; B = A^T is 3 x 2.
    const float a[] = {1, 2, 3, 4, 5, 6};
    float b[6] = {};
    // Copies the 2 x 3 source (lda 3) transposed into a 3 x 2 target whose rows hold 2, so ldb is
    // 2.
    blas.somatcopy(CblasRowMajor, CblasTrans, 2, 3, 1.0f, a, 3, b, 2);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(b[c * 2 + r], a[r * 3 + c]);
}

TEST(OpenBlasLibrary, EntryPointsAreTheLibrarysOwn)
{
    OpenBlasLibrary library(systemOpenBlas);
    ASSERT_TRUE(library.isLoaded());
    // RTLD_NOLOAD returns a handle only if the library is already mapped, so success shows that
    // OpenBlasLibrary keeps it open; dlclose then drops only this extra reference.
    void* handle = dlopen(systemOpenBlas.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the library is resident while loaded";
    // Comparing with dlsym on the same handle shows the pointers come from this library and not
    // from a like-named symbol elsewhere.
    EXPECT_EQ(reinterpret_cast<void*>(library.entryPoints().sgemm), dlsym(handle, "cblas_sgemm"));
    EXPECT_EQ(reinterpret_cast<void*>(library.entryPoints().setNumThreads),
              dlsym(handle, "openblas_set_num_threads"));
    dlclose(handle);
}

// A look-alike library loads when it has all six entry points and is refused
// when any one of them is missing.
TEST(OpenBlasLibrary, EveryEntryPointIsRequired)
{
    // The same look-alike with nothing removed must load, so each refusal below is due to the one
    // missing symbol.
    const OpenBlasLibrary complete(blasLikeDir + "/complete.so");
    ASSERT_TRUE(complete.isLoaded()) << "the look-alike itself loads";
    EXPECT_TRUE(noneNull(complete.entryPoints()));

    const char* names[] = {"openblas_set_num_threads", "cblas_sgemv", "cblas_sgemm", "cblas_saxpby",
                           "cblas_somatcopy",          "cblas_sscal"};
    for (const char* name : names)
    {
        // One look-alike per removed symbol. Each must be refused, expose no pointers, and name
        // both the path and the symbol.
        const std::string path = blasLikeDir + "/without_" + name + ".so";
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        const OpenBlasLibrary library(path);
        EXPECT_FALSE(library.isLoaded()) << "without " << name;
        EXPECT_TRUE(allNull(library.entryPoints())) << "without " << name;
        EXPECT_EQ(library.failure(), "library " + path + " lacks the entry point " + name);
    }
    // A loaded library reports an empty failure.
    EXPECT_EQ(complete.failure(), "");
}

TEST(OpenBlasLibrary, UnloadableLibraries)
{
    test::ScratchDirectory scratch;
    // The file has a library's name but text content, so the loader itself rejects it.
    const std::string notALibrary = scratch.write("libopenblas.so.0", "not an ELF file\n").string();
    const std::string paths[] = {"", "/nonexistent/libopenblas.so.0", notALibrary};
    for (const std::string& path : paths)
    {
        const OpenBlasLibrary library(path);
        EXPECT_FALSE(library.isLoaded()) << path;
        EXPECT_TRUE(allNull(library.entryPoints())) << path;
        // The loader's own reason follows the path.
        const std::string failure = library.failure();
        // An empty path gets a fixed message. For the others, rfind at position 0 tests for a
        // prefix, after which the loader's own text begins with the path again.
        if (path.empty())
            EXPECT_EQ(failure, "no library named");
        else
            EXPECT_EQ(failure.rfind("library " + path + " cannot be loaded: " + path, 0), 0u)
                << failure;
    } // destroying a library that never loaded must not close anything
}

// What is no regular file is not handed to the loader: dlopen of a named pipe would wait for a
// writer for ever (the pipe here answers, so that a loader that opens it fails rather than
// hangs), and a device may never end.
TEST(OpenBlasLibrary, WhatIsNoRegularFileIsRefusedUnloaded)
{
    test::ScratchDirectory scratch;
    const std::filesystem::path pipe = scratch.root / "libopenblas.so.0";
    const test::AnsweringPipe answering(pipe, "not an ELF file\n");
    // A symlink to the pipe is reported as a named pipe, so the kind is judged on the link's
    // target.
    std::filesystem::create_symlink(pipe, scratch.root / "link.so");
    struct Case
    {
        std::string path;
        const char* kind;
    };
    const Case cases[] = {{pipe.string(), "a named pipe"},
                          {(scratch.root / "link.so").string(), "a named pipe"},
                          {scratch.root.string(), "a directory"},
                          {"/dev/zero", "a character device"}};
    for (const Case& c : cases)
    {
        const OpenBlasLibrary library(c.path);
        EXPECT_FALSE(library.isLoaded()) << c.path;
        EXPECT_EQ(library.failure(),
                  "library " + c.path + " refused: it is " + c.kind + ", not a regular file");
    }
}

// The path comes from the setting "openblas".
TEST(OpenBlasLibrary, PathFromTheSetting)
{
    test::ScratchDirectory scratch;
    const std::string settings = (scratch.root / "velkaron.reg").string();
    // The default constructor takes the settings file from KORVAT_SETTINGS, which is set here for
    // the test's scope.
    test::ScopedEnvironment env("KORVAT_SETTINGS", settings.c_str());
    // A registry-export header and section; each case appends a single value line under it.
    const std::string key = "Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\n";
    struct SettingCase
    {
        std::string line;
        bool loads;
    };
    // Only the first line names a loadable library. The rest are a missing key, an empty path, a
    // missing file, a library lacking cblas_sscal, and a value not written as a quoted string.
    const SettingCase cases[] = {
        {"\"openblas\"=\"" + systemOpenBlas + "\"", true},
        {"", false},
        {"\"openblas\"=\"\"", false},
        {"\"openblas\"=\"/nonexistent/libopenblas.so.0\"", false},
        {"\"openblas\"=\"" + blasLikeDir + "/without_cblas_sscal.so\"", false},
        {"\"openblas\"=hex(2):2f,00,00,00", false},
    };
    for (const SettingCase& c : cases)
    {
        scratch.write("velkaron.reg", key + c.line + "\n");
        // The settings are read at construction, so rewriting the file before each case changes
        // what loads.
        const OpenBlasLibrary library;
        // On failure the message must start with the settings prefix. On success rfind at 0 yields
        // npos, since the failure is then empty.
        EXPECT_EQ(library.isLoaded(), c.loads) << c.line;
        // Every failure names the settings file, and what it found there.
        EXPECT_EQ(library.failure().rfind("settings file " + settings + " read: ", 0),
                  c.loads ? std::string::npos : 0u)
            << library.failure();
    }
    // The direct load's own failure is nested verbatim after the settings prefix in the message
    // built below.
    const OpenBlasLibrary missing(blasLikeDir + "/without_cblas_sscal.so");
    scratch.write("velkaron.reg",
                  key + "\"openblas\"=\"" + blasLikeDir + "/without_cblas_sscal.so\"\n");
    EXPECT_EQ(OpenBlasLibrary().failure(),
              "settings file " + settings + " read: its \"openblas\" " + missing.failure());
    // With the file gone, the failure reports the settings file itself rather than a library.
    std::filesystem::remove(settings);
    EXPECT_EQ(OpenBlasLibrary().failure(),
              "settings file " + settings + " refused: it does not exist");
}

// The process-wide library loads from the settings at its first use and fills
// the process-wide entry points; every later call returns the same instance.
TEST(OpenBlasLibrary, ProcessWideInstance)
{
    test::ScratchDirectory scratch;
    const std::string settings =
        scratch
            .write("velkaron.reg", "Windows Registry Editor Version 5.00\n\n"
                                   "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\n"
                                   "\"openblas\"=\"" +
                                       systemOpenBlas + "\"\n")
            .string();
    test::ScopedEnvironment env("KORVAT_SETTINGS", settings.c_str());

    // The first call loads from the settings set above; the second must return the same address.
    const OpenBlasLibrary& library = openBlas();
    EXPECT_EQ(&openBlas(), &library);
    ASSERT_TRUE(library.isLoaded());
    const OpenBlasEntryPoints& e = library.entryPoints();
    // Each global blas* pointer must equal the instance's entry point, so calls through the
    // globals reach this library.
    EXPECT_EQ(blasSetNumThreads, e.setNumThreads);
    EXPECT_EQ(blasSgemv, e.sgemv);
    EXPECT_EQ(blasSgemm, e.sgemm);
    EXPECT_EQ(blasSaxpby, e.saxpby);
    EXPECT_EQ(blasSomatcopy, e.somatcopy);
    EXPECT_EQ(blasSscal, e.sscal);
    EXPECT_TRUE(noneNull(e));

    blasSetNumThreads(1);
    const float a[] = {1, 2, 3, 4}; // 2 x 2
    const float b[] = {5, 6, 7, 8};
    float c[4] = {};
    // The product [1 2; 3 4][5 6; 7 8] is [19 22; 43 50]. These small integers are exact in float,
    // so exact equality holds.
    blasSgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2);
    EXPECT_EQ(c[0], 19.0f);
    EXPECT_EQ(c[1], 22.0f);
    EXPECT_EQ(c[2], 43.0f);
    EXPECT_EQ(c[3], 50.0f);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
