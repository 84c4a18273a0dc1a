// The class library's dialog layer over real widgets: how a modal dialog
// ends, list boxes, the message box, the wait cursor and the main window
// the manager's hooks report.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "manager/HostWindowHooks.h"
#include "tests/ui/UiTesting.h"
#include "ui/Afx.h"
#include "ui/CDialog.h"
#include "ui/CListBox.h"
#include "ui/CPropertyPage.h"
#include "ui/CWaitCursor.h"

namespace pylo::ui {
namespace {

using ui_testing::Click;
using ui_testing::Control;
using ui_testing::WhenModal;

// The advanced dialog's template under a dialog that records what reaches
// it; its Cancel ends the dialog only when allowed.
class Recorder : public CDialog {
public:
    Recorder() : CDialog(13700) {}

    bool OnInitDialog() override {
        initialised = GetSafeHwnd() != nullptr;
        if (endAtOnce) EndDialog(77);
        return CDialog::OnInitDialog();
    }
    void OnOK() override {
        calls.push_back("OK");
        CDialog::OnOK();
    }
    void OnCancel() override {
        calls.push_back("Cancel");
        if (cancelAllowed) CDialog::OnCancel();
    }
    bool OnCommand(int id, int code) override {
        if (id == 13711) calls.push_back("Try");
        return CDialog::OnCommand(id, code);
    }

    bool initialised = false;
    bool endAtOnce = false;
    bool cancelAllowed = true;
    std::vector<std::string> calls;
};

TEST(CDialog, EndsByItsButtonsEnterEscapeOrTheWindowsCloseButton) {
    struct Case {
        const char* name;
        std::function<void(QWidget*)> act;
        int result;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"OK button", [](QWidget* w) { Click(Control<QPushButton>(w, 1)); }, CWnd::IDOK, {"OK"}},
        {"Cancel button", [](QWidget* w) { Click(Control<QPushButton>(w, 2)); }, CWnd::IDCANCEL,
         {"Cancel"}},
        {"Enter in an edit",
         [](QWidget* w) {
             QLineEdit* edit = Control<QLineEdit>(w, 13707);
             edit->setFocus();
             QTest::keyClick(edit, Qt::Key_Return);
         },
         CWnd::IDOK,
         {"OK"}},
        {"Escape", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, CWnd::IDCANCEL,
         {"Cancel"}},
        {"close button", [](QWidget* w) { w->close(); }, CWnd::IDCANCEL, {"Cancel"}},
        {"another button, then OK",
         [](QWidget* w) {
             Click(Control<QPushButton>(w, 13711));
             Click(Control<QPushButton>(w, 1));
         },
         CWnd::IDOK,
         {"Try", "OK"}},
    };
    for (const Case& c : cases) {
        Recorder dialog;
        WhenModal(c.act);
        EXPECT_EQ(dialog.DoModal(), c.result) << c.name;
        EXPECT_TRUE(dialog.initialised) << c.name;
        EXPECT_EQ(dialog.calls, c.calls) << c.name;
        EXPECT_EQ(dialog.GetSafeHwnd(), nullptr) << "no window after DoModal: " << c.name;
    }
}

TEST(CDialog, ACancelHandlerThatDoesNotEndKeepsTheDialogOpen) {
    Recorder dialog;
    dialog.cancelAllowed = false;
    WhenModal([](QWidget* w) {
        QTest::keyClick(w, Qt::Key_Escape);
        w->close();
        EXPECT_TRUE(w->isVisible()) << "still open";
        Click(Control<QPushButton>(w, 1));
    });
    EXPECT_EQ(dialog.DoModal(), CWnd::IDOK);
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"Cancel", "Cancel", "OK"}));
}

TEST(CDialog, EndDialogDuringInitEndsAtOnceAMissingTemplateFails) {
    Recorder early;
    early.endAtOnce = true;
    EXPECT_EQ(early.DoModal(), 77);

    CDialog missing(4242);
    EXPECT_EQ(missing.DoModal(), -1);
    CDialog outOfRange(0x10000 + 13700);
    EXPECT_EQ(outOfRange.DoModal(), -1);

    CPropertyPage page(13709);
    EXPECT_EQ(page.DoModal(), -1) << "a page is not run alone";
    CPropertyPage none(4242);
    EXPECT_EQ(none.Create(), nullptr);
}

TEST(CDialog, APageIsMadeOnceAndTakesItsWidgetAlongWhenDestroyed) {
    QWidget sheet;
    QPointer<QWidget> widget;
    {
        CPropertyPage page(13709);
        widget = page.Create(&sheet);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(page.Create(&sheet), widget.data());
        EXPECT_EQ(page.Caption(), ui_testing::Utf8("Préférences Liaison E-Mail"));
        EXPECT_EQ(widget->parentWidget(), &sheet);
    }
    EXPECT_EQ(widget, nullptr);

    auto* owner = new QWidget();
    CPropertyPage page(13709);
    ASSERT_NE(page.Create(owner), nullptr);
    delete owner;  // the sheet goes first
    EXPECT_EQ(page.GetSafeHwnd(), nullptr);
}

TEST(CListBox, RowsInOrderSelectionWithoutNotification) {
    QWidget parent;
    auto* widget = new QListWidget(&parent);
    CWnd::SetControlId(widget, 5);
    CWnd window(&parent);
    int notified = 0;
    QObject::connect(widget, &QListWidget::itemSelectionChanged, [&notified] { ++notified; });

    CListBox list;
    EXPECT_EQ(list.AddString("x"), CListBox::LB_ERR) << "not attached";
    EXPECT_FALSE(list.SubclassDlgItem(6, &window));
    ASSERT_TRUE(list.SubclassDlgItem(5, &window));
    EXPECT_EQ(list.GetCurSel(), CListBox::LB_ERR);
    EXPECT_EQ(list.AddString("Office mail"), 0);
    EXPECT_EQ(list.AddString("<D\xE9" "faut> (Local mail)"), 1);
    EXPECT_EQ(list.AddString("Caf\x80"), 2);
    EXPECT_EQ(list.GetCount(), 3);

    Chaine text("unchanged");
    EXPECT_EQ(list.GetText(1, text), 21);
    EXPECT_STREQ(text.Text(), "<D\xE9" "faut> (Local mail)");
    EXPECT_EQ(list.GetText(2, text), 4);
    EXPECT_STREQ(text.Text(), "Caf\x80");
    EXPECT_EQ(list.GetText(3, text), CListBox::LB_ERR);
    EXPECT_STREQ(text.Text(), "Caf\x80");

    EXPECT_EQ(list.SetCurSel(2), 2);
    EXPECT_EQ(list.GetCurSel(), 2);
    EXPECT_EQ(list.SetCurSel(3), CListBox::LB_ERR);
    EXPECT_EQ(list.GetCurSel(), CListBox::LB_ERR) << "cleared";
    EXPECT_EQ(list.SetCurSel(1), 1);
    EXPECT_EQ(list.SetCurSel(-1), 0);
    EXPECT_EQ(list.GetCurSel(), CListBox::LB_ERR);
    list.ResetContent();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(notified, 0) << "changes made by the program notify nothing";
}

TEST(AfxMessageBox, ShowsTheTextWithAnOkButtonAndReturnsIdok) {
    ui_testing::MessageBoxReader reader;
    EXPECT_EQ(AfxMessageBox(Chaine("Echec de la connexion. \xE9\x80")), CWnd::IDOK);
    ASSERT_TRUE(reader.Seen());
    EXPECT_EQ(reader.Text(), ui_testing::Utf8("Echec de la connexion. é€"));
}

TEST(CWaitCursor, NestsAndRestoresOnTheGuiThreadNothingElsewhere) {
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    {
        const CWaitCursor outer;
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
        {
            const CWaitCursor inner;
            std::thread([] { const CWaitCursor elsewhere; }).join();
        }
        EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
    }
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // The manager's scan shows it through the hooks the library installed.
    HostWindowHooks::BeginWaitCursor();
    EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
    HostWindowHooks::EndWaitCursor();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(AfxGetMainWnd, TheHostsWindowElseTheActiveOneNothingOffTheGuiThread) {
    QWidget main;
    AfxSetMainWnd(&main);
    EXPECT_EQ(AfxGetMainWnd(), &main);
    EXPECT_EQ(HostWindowHooks::MainWindow(), &main);
    void* elsewhere = &main;
    std::thread([&elsewhere] { elsewhere = HostWindowHooks::MainWindow(); }).join();
    EXPECT_EQ(elsewhere, nullptr);
    AfxSetMainWnd(nullptr);
    EXPECT_EQ(AfxGetMainWnd(), QApplication::activeWindow());
    {
        auto gone = std::make_unique<QWidget>();
        AfxSetMainWnd(gone.get());
    }
    EXPECT_EQ(AfxGetMainWnd(), QApplication::activeWindow()) << "a destroyed window is forgotten";
}

}  // namespace
}  // namespace pylo::ui
