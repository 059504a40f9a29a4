#pragma once

#include <array>
#include <iostream>
#include <streambuf>
#include <string>

namespace korvat::test
{

// What is written to std::cerr while this lives, kept in storage of its own (the first 4 KB), so
// that writing allocates nothing: it may capture messages written while allocations fail.
class CapturedErrors
{
public:
    CapturedErrors() : previous(std::cerr.rdbuf(&capture)) {}
    ~CapturedErrors()
    {
        std::cerr.rdbuf(previous);
        std::cerr.clear();
    }
    CapturedErrors(const CapturedErrors&) = delete;
    CapturedErrors& operator=(const CapturedErrors&) = delete;

    std::string text() const { return capture.text(); }

private:
    class FixedBuffer : public std::streambuf
    {
    public:
        FixedBuffer() { setp(storage.data(), storage.data() + storage.size()); }
        std::string text() const { return std::string(pbase(), pptr()); }

    protected:
        // Full: the rest is dropped.
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }

    private:
        std::array<char, 4096> storage{};
    };

    FixedBuffer capture;
    std::streambuf* previous;
};

} // namespace korvat::test
