#pragma once

#include <stdexcept>
#include <string>

// The archive engine's base exception: a message only, as the engine's callers print it.
// Derived classes name the layer that raised them (cipher kit, string formats, generators).
class Exception : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    std::string Message() const { return what(); }
};

// A silent abort: callers that load optional state catch it and carry on without a message.
class EAbort : public Exception
{
public:
    EAbort() : Exception("Operation aborted") {}
};
