// AddressSanitizer's defaults for the fuzzers (ASAN_OPTIONS still overrides them). A fuzzer makes
// thousands of short-lived allocations per second: with the default 256 MB quarantine every one
// of them lands on a fresh page and the run spends most of its time in page faults. Every block a
// parser frees is still held back for the next 16 MB of allocations, far longer than the one
// input it belongs to. Filling new blocks with a pattern finds nothing that ASan reports.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16:max_malloc_fill_size=0";
}
