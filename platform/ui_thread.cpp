/*
 * Compares the calling thread with the application object's thread, and aborts on request when
 * they differ.
 */
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

#include <unistd.h>

bool OnUiThread()
{
    if (const QCoreApplication *app = QCoreApplication::instance())
        return QThread::currentThread() == app->thread();
    // On Linux the first thread's id equals the process id.
    return ::gettid() == ::getpid();
}

void AssertUiThread(const char *where)
{
    if (!OnUiThread())
        qFatal("%s called off the UI thread", where);
}
