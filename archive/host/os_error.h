#pragma once

#include "archive/cipher/arc_exception.h"

#include <string>

// The engine raises the kit's general Exception with messages that begin with the class and method that
// raised them, as its callers expect; the object that raised stays usable afterwards.

// A call into the operating system failed; carries the errno value behind the message.
class EOSError : public Exception
{
public:
    EOSError(int code, const std::string &message) : Exception(message), m_code(code) {}
    int Code() const { return m_code; }

private:
    int m_code;
};
