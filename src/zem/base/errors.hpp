#pragma once
// The error types of zem. Every library error derives from zem::Error, whose
// what() is the error's text; trace_text() gives "<TypeName>: <text>".
#include <stdexcept>
#include <string>

namespace zem {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& msg) : std::runtime_error(msg) {}
    // Name of the error type as users see it in trace texts ("ValueError").
    virtual const char* type_name() const noexcept { return "Error"; }
};

#define ZEM_DEFINE_ERROR(Name)                                                 \
    class Name : public Error {                                                \
    public:                                                                    \
        explicit Name(const std::string& msg) : Error(msg) {}                  \
        const char* type_name() const noexcept override { return #Name; }      \
    };

ZEM_DEFINE_ERROR(TypeError)
ZEM_DEFINE_ERROR(ValueError)
ZEM_DEFINE_ERROR(KeyError)
ZEM_DEFINE_ERROR(FileNotFoundError)
ZEM_DEFINE_ERROR(RuntimeError)
ZEM_DEFINE_ERROR(NotImplementedError)
ZEM_DEFINE_ERROR(IndexError)

#undef ZEM_DEFINE_ERROR

// Thrown by library code that wants the process to end with a status; only
// main() catches it and returns `code`. It deliberately does not derive from
// std::exception, so the `catch (const std::exception&)` blocks that keep one
// bad file from ending a run cannot swallow it.
struct ExitRequest {
    int code = 0;
};

// "<TypeName>: <message>" for zem errors, "<what()>" prefixed by "Error: "
// for any other standard exception.
std::string trace_text(const std::exception& e);

}  // namespace zem
