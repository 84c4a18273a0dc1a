// What the UI tests share: controls found by id, clicks where a user clicks,
// acting on a modal window from inside its event loop, and a settings folder
// with providers files of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "ui/CWnd.h"

namespace pylo::ui_testing {

inline std::string Str(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}

inline QString Utf8(const char* text) {
    return QString::fromUtf8(text);
}

// The control of that id under root, of class W; a test failure and null
// when there is none.
template <class W>
W* Control(QWidget* root, int id) {
    if (root != nullptr) {
        for (W* widget : root->findChildren<W*>()) {
            if (ui::CWnd::ControlId(widget) == id) return widget;
        }
    }
    ADD_FAILURE() << "no control " << id;
    return nullptr;
}

// A click where a user clicks: on a check box's box, in a button's middle.
inline void Click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    QPoint where = button->rect().center();
    if (auto* box = qobject_cast<QCheckBox*>(button)) {
        QStyleOptionButton option;
        option.initFrom(box);
        where = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
    }
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, where);
}

// Runs action on the next modal window that opens (a dialog's exec or a
// message box), from within its event loop. Gives up with a test failure
// when none opens within ten seconds.
inline void WhenModal(std::function<void(QWidget*)> action) {
    auto* timer = new QTimer();
    QPointer<QWidget> before = QApplication::activeModalWidget();
    auto* clock = new QElapsedTimer();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, before, clock, action] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal != before.data() && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            action(modal);
        } else if (clock->elapsed() > 10000) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            ADD_FAILURE() << "no modal window opened";
        }
    });
    timer->start(5);
}

// The text of the next message box, which is then closed with OK; empty
// when none opens.
class MessageBoxReader {
public:
    MessageBoxReader() {
        WhenModal([this](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr) << "the modal window is no message box";
            text_ = box->text();
            seen_ = true;
            Click(box->button(QMessageBox::Ok));
        });
    }
    bool Seen() const { return seen_; }
    QString Text() const { return text_; }

private:
    QString text_;
    bool seen_ = false;
};

// Each test gets its own settings folder (PYLO_SETTINGS_DIR) and system
// providers file, neither written yet: no file means the built-in "Local
// mail" alone.
class ProvidersTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/pylo-ui-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::filesystem::create_directory(root_ + "/settings");
        ::setenv("PYLO_SETTINGS_DIR", (root_ + "/settings").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        const std::string system = root_ + "/system-providers.conf";
        ASSERT_TRUE(EMapi::EMapiSetting::SetSystemProvidersFile(
            Chaine(system.data(), static_cast<std::uint32_t>(system.size()))));
    }
    void TearDown() override {
        EMapi::EMapiSetting::SetSystemProvidersFile(Chaine());
        ::unsetenv("PYLO_SETTINGS_DIR");
        ::unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void WriteSystemProviders(const std::string& text) const {
        std::ofstream(root_ + "/system-providers.conf", std::ios::binary) << text;
    }
    void WriteUserProviders(const std::string& text) const {
        std::ofstream(root_ + "/settings/providers.conf", std::ios::binary) << text;
    }

    std::string root_;
};

}  // namespace pylo::ui_testing
