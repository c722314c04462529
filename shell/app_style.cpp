/*
 * Gives the whole application one dark slate look and paints its icon in code, so the icon needs
 * no picture file. The look is laid on in layers: the Fusion style, then a palette, then a style
 * sheet read from the program's resources. The icon shares no state with the look and needs only
 * an existing application object.
 */
#include "shell/app_style.h"

#include "platform/ui_thread.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>

bool ApplySlateGreyStyle(QApplication &app)
{
    AssertUiThread("ApplySlateGreyStyle");
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor window(0x3b, 0x46, 0x50), base(0x2c, 0x35, 0x3d), text(0xe6, 0xe9, 0xec);
    const QColor button(0x4a, 0x56, 0x61), slate(0x70, 0x80, 0x90), muted(0x9a, 0xa5, 0xb0);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, slate);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Link, QColor(0xa8, 0xc4, 0xe0));
    // The calls above set their colour for all three colour groups, so the disabled group is muted
    // after them; done earlier, it would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, muted);
    app.setPalette(p);

    QFile sheet(QStringLiteral(":/quorvel/style/slategray.qss"));
    if (!sheet.open(QIODevice::ReadOnly))
        return false;
    app.setStyleSheet(QString::fromUtf8(sheet.readAll()));
    return true;
}

QIcon AppIcon()
{
    QIcon icon;
    for (int size : {16, 22, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        // A new pixmap's contents are undefined; without this the corners outside the rounded
        // square could show garbage.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(0x70, 0x80, 0x90));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
        QFont font;
        font.setBold(true);
        // Whole-number division: 16 gives a 12-pixel letter, 22 gives 16, 64 gives 48.
        font.setPixelSize(size * 3 / 4);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("Q"));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
