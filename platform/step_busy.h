#pragma once

// The step runner's busy flag: a URL step (or a risk check) waits for its end, and the runner does not
// advance meanwhile. The command runner's state owns the one flag (ScriptHost::StepBusy); every other
// module that starts or ends a step holds a pointer to it and changes it only through Set and Clear.
// UI thread only.
class StepBusyFlag
{
public:
    bool IsSet() const { return busy_; }
    void Set() { busy_ = true; }
    void Clear() { busy_ = false; }

private:
    bool busy_ = false;
};
