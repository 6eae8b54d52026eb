#pragma once
// Saves a widget as a person sees it, at the size it has, under the build
// folder's tests/app/artefacts, and answers the file's path.

#include "app_fixture.h"

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

inline std::string SaveScreenshot(QWidget& widget, const std::string& name)
{
    // On an X server a window just shown settles only once the server has
    // mapped it; a picture taken before that came out blank on a busy machine.
    QWindow* window = widget.window()->windowHandle();
    if (window && widget.window()->isVisible()) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 60000)) << name << " was never shown";
    }
    QApplication::processEvents();
    std::filesystem::path file = ArtefactPath(name + ".png");
    const QPixmap picture = widget.grab();
    EXPECT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG")) << file;
    EXPECT_GT(std::filesystem::file_size(file), 1000u)
        << file << ": " << picture.width() << "x" << picture.height() << " of a widget " << widget.width() << "x"
        << widget.height() << (window && window->isExposed() ? ", shown" : ", not shown");
    return file.string();
}
