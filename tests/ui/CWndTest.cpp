// CWnd over real widgets: text in and out through Chaine, enabling, showing,
// check states, and controls reached by id.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "foundation/Chaine.h"
#include "ui/CWnd.h"

namespace pylo::ui {
namespace {

// A dialog with one control of each kind the settings use, ids 10 to 14.
class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        // The layout is built on the dialog, so each widget added to it becomes a child of the
        // dialog, which then owns it; the raw pointers kept in the fixture only observe.
        auto* layout = new QVBoxLayout(&dialog_);
        edit_ = Add(new QLineEdit("30"), 10, layout);
        box_ = Add(new QCheckBox("Garder la session ouverte"), 11, layout);
        label_ = Add(new QLabel("Profil/Utilisateur :"), 12, layout);
        group_ = Add(new QGroupBox("Logiciels"), 13, layout);
        button_ = Add(new QPushButton("Essayer"), 14, layout);
        dialog_.setWindowTitle(QString::fromUtf8("Param\xC3\xA8tres"));
        window_.Attach(&dialog_);
    }

    template <class Widget>
    Widget* Add(Widget* widget, int id, QVBoxLayout* layout) {
        layout->addWidget(widget);
        CWnd::SetControlId(widget, id);
        return widget;
    }

    // Declared before window_, so it is destroyed after it: the CWnd attached in SetUp goes away
    // while the dialog and its controls still exist.
    QDialog dialog_;
    CWnd window_;
    QLineEdit* edit_ = nullptr;
    QCheckBox* box_ = nullptr;
    QLabel* label_ = nullptr;
    QGroupBox* group_ = nullptr;
    QPushButton* button_ = nullptr;
};

TEST_F(Controls, TextOfEveryKindGoesThroughChaineBothWays) {
    struct Case {
        int id;  // 0: the dialog itself
        const char* before;
        const char* after;
    };
    // The expected bytes are single-byte Windows text, not UTF-8: the title set in SetUp as C3 A8
    // must read back as the one byte E8. Every row starts from the text SetUp gave that control,
    // so the rows don't depend on each other.
    for (const Case& c : {Case{10, "30", "45"}, Case{11, "Garder la session ouverte", "Keep"},
                          Case{12, "Profil/Utilisateur :", "Benutzer :"},
                          Case{13, "Logiciels", "Programme"}, Case{14, "Essayer", "Testen"},
                          Case{0, "Param\xE8tres", "Einstellungen \x80"}}) {
        CWnd* control = c.id == 0 ? &window_ : window_.GetDlgItem(c.id);
        ASSERT_NE(control, nullptr) << c.id;
        EXPECT_STREQ(Chaine(control).Text(), c.before) << c.id;
        // The text is read back into a fresh Chaine, so the comparison sees what the widget holds
        // and not the buffer that was written.
        Chaine(c.after).WriteWindowText(control);
        Chaine read;
        read.ReadWindowText(control);
        EXPECT_STREQ(read.Text(), c.after) << c.id;
    }
    // Qt is asked directly here, since a conversion wrong in the same way in both directions would
    // still pass the round trip above. Byte 80 is the euro sign in Windows-1252 and must arrive as
    // U+20AC, in UTF-8 E2 82 AC.
    EXPECT_EQ(edit_->text(), "45");
    EXPECT_EQ(dialog_.windowTitle(), QString::fromUtf8("Einstellungen \xE2\x82\xAC"));
}

TEST_F(Controls, EnableShowAndCheckReportTheStateBefore) {
    CWnd* edit = window_.GetDlgItem(10);
    ASSERT_NE(edit, nullptr);
    // The result is true when the window was disabled before the call, so disabling an enabled
    // control gives false and enabling it again gives true. ShowWindow below answers the other way
    // round: true when the control was visible before.
    EXPECT_FALSE(edit->EnableWindow(false)) << "was enabled";
    EXPECT_FALSE(edit_->isEnabled());
    EXPECT_FALSE(edit->IsWindowEnabled());
    EXPECT_TRUE(edit->EnableWindow(true)) << "was disabled";

    CWnd* label = window_.GetDlgItem(12);
    EXPECT_TRUE(label->IsWindowVisible()) << "its own flag, the dialog not shown";
    EXPECT_TRUE(label->ShowWindow(CWnd::SW_HIDE));
    // isHidden is checked rather than isVisible, because Qt calls a child visible only once its
    // parents are shown too, and this dialog never is.
    EXPECT_TRUE(label_->isHidden());
    EXPECT_FALSE(label->ShowWindow(CWnd::SW_SHOW));
    EXPECT_FALSE(label_->isHidden());

    EXPECT_EQ(window_.IsDlgButtonChecked(11), 0u);
    window_.CheckDlgButton(11, 1);
    EXPECT_TRUE(box_->isChecked());
    EXPECT_EQ(window_.IsDlgButtonChecked(11), 1u);
    window_.CheckDlgButton(11, 0);
    EXPECT_EQ(window_.IsDlgButtonChecked(11), 0u);
    window_.CheckDlgButton(14, 1);  // not a check box
    EXPECT_EQ(window_.IsDlgButtonChecked(14), 0u);
}

TEST_F(Controls, UnknownIdsAndDestroyedWidgetsGiveNothing) {
    EXPECT_EQ(window_.GetDlgItem(99), nullptr);
    EXPECT_EQ(window_.GetDlgItem(0), nullptr);
    EXPECT_EQ(window_.GetDlgItem(10), window_.GetDlgItem(10)) << "kept by the window";

    // Looked up before the deletion so that the window already keeps a CWnd for id 12; the lookup
    // after it must notice that the widget is gone instead of handing out the kept object.
    CWnd* label = window_.GetDlgItem(12);
    delete label_;
    label_ = nullptr;
    EXPECT_EQ(window_.GetDlgItem(12), nullptr) << "the child is gone";

    // With no widget attached, reading gives an empty text, writing does nothing, and EnableWindow
    // returns false, the same answer as for a window that was enabled.
    CWnd empty;
    EXPECT_TRUE(Chaine(&empty).IsEmpty());
    Chaine("x").WriteWindowText(&empty);
    EXPECT_FALSE(empty.EnableWindow(true));
    EXPECT_EQ(empty.GetDlgItem(10), nullptr);
    (void)label;
}

}  // namespace
}  // namespace pylo::ui
