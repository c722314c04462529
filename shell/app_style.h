#pragma once

class QApplication;
class QIcon;

// The program's look: Fusion with a slate-grey palette and style sheet. False when the style sheet
// resource is missing (the palette is applied anyway). UI thread, after the application object exists.
bool ApplySlateGreyStyle(QApplication &app);

// The program's icon, drawn once: the window icon and the tray icon's picture.
QIcon AppIcon();
