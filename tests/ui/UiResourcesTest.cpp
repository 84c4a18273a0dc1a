// The UI module's dialogs and strings as the user sees them: every control of
// the page and the advanced dialog, in each language, built by the dialog
// builder, with texts that fit and fields that line up.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/resources/DialogTemplate.h"
#include "foundation/resources/ELoc.h"
#include "foundation/resources/LoadString.h"
#include "tests/ui/UiTesting.h"
#include "ui/Afx.h"
#include "ui/DialogBuilder.h"

namespace pylo::ui {
namespace {

using ui_testing::Control;
using ui_testing::Utf8;

constexpr std::uint16_t kLanguages[] = {ELoc::kFrench, ELoc::kGermanSwiss, ELoc::kSpanish};

std::optional<DialogTemplate> Template(std::uint16_t id, std::uint16_t language) {
    const ResourceModule* module = AfxFindResourceHandle(id, ResourceModule::kDialog);
    if (module == nullptr) return std::nullopt;
    const ResourceModule::Resource data = module->Find(ResourceModule::kDialog, id, language);
    if (!data) return std::nullopt;
    return DialogTemplate::Parse(data.data, data.size);
}

// A dialog built from template id in language, shown at its natural size.
class Built {
public:
    Built(std::uint16_t id, std::uint16_t language) {
        const std::optional<DialogTemplate> dialog = Template(id, language);
        EXPECT_TRUE(dialog) << id << " in " << language;
        if (dialog) {
            EXPECT_TRUE(DialogBuilder::Build(dialog->Root(), &window_,
                                             [this](int control, int code) {
                                                 notes_.emplace_back(control, code);
                                             }));
        }
        window_.show();
        window_.adjustSize();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }
    QDialog& Window() { return window_; }
    std::vector<std::pair<int, int>>& Notes() { return notes_; }

private:
    QDialog window_;
    std::vector<std::pair<int, int>> notes_;
};

// Every label, button and check box at least as wide and high as its text
// needs, and inside its window.
void ExpectTextsFit(QWidget& window, const std::string& what) {
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (qobject_cast<QLabel*>(widget) == nullptr &&
            qobject_cast<QAbstractButton*>(widget) == nullptr) {
            continue;
        }
        if (widget->isHidden()) continue;
        const QSize need = widget->minimumSizeHint();
        EXPECT_GE(widget->width(), need.width()) << what << ": " << CWnd::ControlId(widget);
        EXPECT_GE(widget->height(), need.height()) << what << ": " << CWnd::ControlId(widget);
        const QRect inWindow(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(window.rect().contains(inWindow)) << what << ": " << CWnd::ControlId(widget);
    }
}

TEST(UiResources, EveryControlOfThePageAndTheDialogInEachLanguage) {
    for (const std::uint16_t language : kLanguages) {
        Built page(13709, language);
        for (const int id : {13703, 13701, 13712}) {
            EXPECT_NE(Control<QCheckBox>(&page.Window(), id), nullptr) << language;
        }
        QLineEdit* minutes = Control<QLineEdit>(&page.Window(), 13702);
        ASSERT_NE(minutes, nullptr);
        EXPECT_NE(Control<QPushButton>(&page.Window(), 13708), nullptr);

        Built dialog(13700, language);
        QWidget* window = &dialog.Window();
        EXPECT_NE(Control<QListWidget>(window, 13709), nullptr);
        EXPECT_NE(Control<QLabel>(window, 13710), nullptr);
        for (const int id : {13704, 13713}) EXPECT_NE(Control<QCheckBox>(window, id), nullptr);
        QLineEdit* user = Control<QLineEdit>(window, 13706);
        QLineEdit* secret = Control<QLineEdit>(window, 13707);
        ASSERT_NE(user, nullptr);
        ASSERT_NE(secret, nullptr);
        EXPECT_EQ(user->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
        for (const int id : {13711, 1, 2}) EXPECT_NE(Control<QPushButton>(window, id), nullptr);
        EXPECT_TRUE(Control<QPushButton>(window, 1)->isDefault());
    }
}

TEST(UiResources, FrenchTextsAsTheyStandSpanishTheSameGermanOfItsOwn) {
    struct Case {
        std::uint16_t dialog;
        int id;  // 0: the title
        const char* french;
    };
    const Case cases[] = {
        {13709, 0, "Préférences Liaison E-Mail"},
        {13709, 13703, "Vérifier les mails entrants à l'ouverture du dossier."},
        {13709, 13701, "Vérifier les mails entrants toutes les "},
        {13709, 13712, "Télécharger automatiquement."},
        {13709, 13708, "Avancé"},
        {13700, 0, "Paramètres avancées de messagerie"},
        {13700, 13704, "Utiliser le profil de messagerie suivant"},
        {13700, 13711, "Essayer"},
        {13700, 13713, "Garder la session ouverte en permanence."},
        {13700, 1, "OK"},
        {13700, 2, "Annuler"},
    };
    for (const Case& c : cases) {
        std::vector<QString> texts;
        for (const std::uint16_t language : kLanguages) {
            Built built(c.dialog, language);
            QWidget* window = &built.Window();
            texts.push_back(c.id == 0 ? window->windowTitle()
                                      : Control<QAbstractButton>(window, c.id)->text());
        }
        EXPECT_EQ(texts[0], Utf8(c.french)) << c.id;
        EXPECT_EQ(texts[2], texts[0]) << "Spanish carries the French texts: " << c.id;
        if (c.id != 1) {
            EXPECT_NE(texts[1], texts[0]) << "German: " << c.id;
        }
        EXPECT_FALSE(texts[1].contains(QChar(0xDF))) << "no sharp s in Swiss German: " << c.id;
    }
    Built french(13700, ELoc::kFrench);
    EXPECT_EQ(Control<QLabel>(&french.Window(), 13710)->text().simplified(),
              Utf8("Il faut donner un nom d'utilisateur et un mot de passe pour pouvoir "
                   "utiliser ce logiciel de messagerie."));
}

TEST(UiResources, StringsOfTheDialogInEachLanguage) {
    struct Case {
        std::uint16_t language;
        const char* strings[3];  // 13701, 13702, 13703, in Windows-1252
    };
    for (const Case& c :
         {Case{ELoc::kFrench, {"<D\xE9" "faut> (%1)", "Connexion r\xE9ussie.", "Echec de la connexion."}},
          Case{ELoc::kGermanSwiss,
               {"<Standard> (%1)", "Verbindung erfolgreich.", "Verbindung misslungen."}},
          Case{ELoc::kSpanish,
               {"<D\xE9" "faut> (%1)", "Connexion r\xE9ussie.", "Echec de la connexion."}}}) {
        for (int i = 0; i < 3; ++i) {
            const std::uint16_t id = static_cast<std::uint16_t>(13701 + i);
            const ResourceModule* module = AfxFindResourceHandle(id / 16 + 1, ResourceModule::kStringTable);
            ASSERT_NE(module, nullptr);
            const std::uint16_t saved = ELoc::Instance().language;
            ELoc::Instance().language = c.language;
            Chaine text;
            EXPECT_TRUE(LoadString(text, id, module));
            ELoc::Instance().language = saved;
            EXPECT_STREQ(text.Text(), c.strings[i]) << c.language << " " << id;
        }
    }
}

TEST(UiResources, TextsFitAndFieldsLineUpInEveryLanguageAndFontSize) {
    const QFont saved = QApplication::font();
    for (const int points : {9, 16}) {
        QFont font = saved;
        font.setPointSize(points);
        QApplication::setFont(font);
        for (const std::uint16_t language : kLanguages) {
            const std::string what = std::to_string(language) + " at " + std::to_string(points);
            Built page(13709, language);
            ExpectTextsFit(page.Window(), "page " + what);
            Built dialog(13700, language);
            ExpectTextsFit(dialog.Window(), "dialog " + what);
            QWidget* window = &dialog.Window();
            QLineEdit* user = Control<QLineEdit>(window, 13706);
            QLineEdit* secret = Control<QLineEdit>(window, 13707);
            EXPECT_EQ(user->mapTo(window, QPoint()).x(), secret->mapTo(window, QPoint()).x())
                << what;
            EXPECT_EQ(user->width(), secret->width()) << what;
        }
    }
    QApplication::setFont(saved);
}

TEST(UiResources, TheMinutesBoxTakesNineDigitsAtMost) {
    Built page(13709, ELoc::kFrench);
    QLineEdit* minutes = Control<QLineEdit>(&page.Window(), 13702);
    ASSERT_NE(minutes, nullptr);
    QTest::keyClicks(minutes, "1a2-3 4");
    EXPECT_EQ(minutes->text(), "1234");
    minutes->clear();
    QTest::keyClicks(minutes, "12345678901234");
    EXPECT_EQ(minutes->text(), "123456789");
    EXPECT_GE(minutes->width(), minutes->fontMetrics().horizontalAdvance("0000000"));
}

TEST(UiResources, ControlsNotifyTheirIdOnUserActionsOnly) {
    Built dialog(13700, ELoc::kFrench);
    QWidget* window = &dialog.Window();
    ui_testing::Click(Control<QCheckBox>(window, 13704));
    ui_testing::Click(Control<QPushButton>(window, 13711));
    auto* list = Control<QListWidget>(window, 13709);
    list->addItem("a");
    list->addItem("b");
    list->show();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(1)).center());
    const std::vector<std::pair<int, int>> expected = {
        {13704, CWnd::BN_CLICKED}, {13711, CWnd::BN_CLICKED}, {13709, CWnd::LBN_SELCHANGE}};
    EXPECT_EQ(dialog.Notes(), expected);
}

TEST(UiResources, TheBuilderRefusesWhatIsNoDialogOrAWidgetAlreadyLaidOut) {
    const std::optional<DialogTemplate> dialog = Template(13700, ELoc::kFrench);
    ASSERT_TRUE(dialog);
    QWidget laidOut;
    new QVBoxLayout(&laidOut);
    EXPECT_FALSE(DialogBuilder::Build(dialog->Root(), &laidOut, {}));
    EXPECT_FALSE(DialogBuilder::Build(dialog->Root(), nullptr, {}));
    QWidget empty;
    EXPECT_FALSE(DialogBuilder::Build(dialog->Root().children.front(), &empty, {}));
    EXPECT_EQ(empty.layout(), nullptr);
}

}  // namespace
}  // namespace pylo::ui
