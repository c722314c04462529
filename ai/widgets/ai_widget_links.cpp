/*
 * Hands out one process-wide record of widget pointers, created on first use.
 */
#include "ai/widgets/ai_widget_links.h"

#include "platform/ui_thread.h"

AiWidgetLinks &AiWidgets()
{
    AssertUiThread("AiWidgets");
    static AiWidgetLinks widgets;
    return widgets;
}
