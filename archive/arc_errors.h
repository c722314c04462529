#pragma once

#include <stdexcept>
#include <string>

// Exceptions of the archive engine. Messages begin with the class and method that raised them, as the
// engine's callers and its stored logs expect; the object that raised stays usable afterwards.

// The engine's general exception.
class EArcError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A call into the operating system failed; carries the errno value behind the message.
class EArcOSError : public EArcError {
public:
  EArcOSError(int code, const std::string &message) : EArcError(message), m_code(code) {}
  int Code() const { return m_code; }

private:
  int m_code;
};
