#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

// Sets (or, with nullopt, removes) an environment variable for the life of the object and restores the
// previous state afterwards. Test thread only; the variable must not be read by another thread meanwhile.
class ScopedEnv
{
public:
    ScopedEnv(std::string name, const std::optional<std::string> &value) : name_(std::move(name))
    {
        if (const char *old = std::getenv(name_.c_str()))
            old_ = old;
        Set(value);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv() { Set(old_); }

    void Set(const std::optional<std::string> &value)
    {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace testsupport
