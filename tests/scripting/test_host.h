/*
 * Stands in for the main window when scripts run under test: the overrides answer from public
 * fields a test sets beforehand, and shown text is kept in pageText for the test to inspect.
 */
#pragma once

#include "platform/form_timer.h"
#include "scripting/script_host.h"

#include <QString>

#include <memory>

// The main window's part that the scripting module sees, with real timers and settings a test sets.
class TestScriptHost : public ScriptHost
{
public:
    TestScriptHost()
    {
        TokenList = std::make_unique<QStringList>();
        // The base gets the addresses of this object's own timers, so the host must outlive
        // whatever still uses them.
        RunnerTimer = &runnerTimer;
        WaitTimer = &waitTimer;
    }

    int ScriptDefaultSleep() const override { return defaultSleep; }
    int ScriptStepTimeout() const override { return stepTimeout; }
    int ScriptQuitAtEnd() const override { return quitAtEnd; }
    QString ScriptLoadEndJS() const override { return loadEndJS; }
    void ShowPageText(const QString &text) override { pageText = text; }

    int defaultSleep = 0;
    int stepTimeout = 0;
    int quitAtEnd = 0;
    QString loadEndJS;
    QString pageText;
    FormTimer runnerTimer{nullptr, 1000, false};
    FormTimer waitTimer{nullptr, 1000, false};
};
