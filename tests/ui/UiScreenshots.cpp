// ui_screenshots: pictures of the settings page (in a host's sheet) and of
// the advanced dialog, in French, German (Switzerland) and Spanish, for the
// documentation.
//
//   ui_screenshots DIRECTORY
//
// Writes page-<language>.png and advanced-<language>.png into DIRECTORY,
// which must exist. The providers and settings shown are made up, in a
// temporary folder of the helper's own. Exit code 0 when every picture was
// written.
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/Chaine.h"
#include "foundation/resources/ELoc.h"
#include "manager/PyloManager.h"
#include "platform/tesmo/providers/EMapiSetting.h"
#include "tools/settings/SettingsSheet.h"
#include "ui/CPropertyPage.h"
#include "ui/CWnd.h"

namespace {

struct Language {
    std::uint16_t id;
    const char* suffix;
};

QPushButton* Button(QWidget* root, int id) {
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (pylo::ui::CWnd::ControlId(button) == id) return button;
    }
    return nullptr;
}

bool Save(QWidget* window, const QString& path) {
    const bool saved = window->grab().save(path, "PNG");
    if (!saved) std::fprintf(stderr, "ui_screenshots: cannot write %s\n", qPrintable(path));
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Pylo"));
    if (argc != 2 || !QDir(QString::fromLocal8Bit(argv[1])).exists()) {
        std::fputs("usage: ui_screenshots DIRECTORY (an existing one)\n", stderr);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));

    std::string root = (std::filesystem::temp_directory_path() / "pylo-shots-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) return 1;
    std::filesystem::create_directory(root + "/settings");
    setenv("PYLO_SETTINGS_DIR", (root + "/settings").c_str(), 1);
    const std::string system = root + "/providers.conf";
    std::ofstream(system) << "[Office mail]\nstore = imaps://mail.example.com\n"
                             "transport = smtp://mail.example.com:587\ndefault = yes\n"
                             "[Local mail]\nstore = maildir://" + root + "/mail/\n";
    EMapi::EMapiSetting::SetSystemProvidersFile(pylo::Chaine(system.c_str()));

    bool ok = true;
    for (const Language language : {Language{pylo::ELoc::kFrench, "fr"},
                                    Language{pylo::ELoc::kGermanSwiss, "de_CH"},
                                    Language{pylo::ELoc::kSpanish, "es"}}) {
        pylo::ELoc::Instance().language = language.id;
        PyloManager manager;
        manager.SetCheckInfos(true, false, 900);
        manager.SetLoginInfos(false, true, pylo::Chaine("jdupont"), pylo::Chaine("secret"));
        manager.SetProvider(pylo::Chaine("Office mail"));

        pylo::ui::CPropertyPage* page = manager.AllocParamPage();
        {
            pylo::tools::SettingsSheet sheet(QStringLiteral("Host"));
            if (!sheet.AddPage(page)) return 1;
            const QString suffix = QString::fromLatin1(language.suffix);
            QTimer::singleShot(0, &sheet, [&] {
                ok = Save(&sheet, out.filePath("page-" + suffix + ".png")) && ok;
                QTimer::singleShot(0, &sheet, [&] {
                    QWidget* dialog = QApplication::activeModalWidget();
                    if (dialog != nullptr && dialog != &sheet) {
                        ok = Save(dialog, out.filePath("advanced-" + suffix + ".png")) && ok;
                        dialog->close();
                    } else {
                        ok = false;
                    }
                    sheet.reject();
                });
                Button(page->GetSafeHwnd(), 13708)->click();
            });
            sheet.exec();
        }
        manager.FreeParamPage(page);
    }
    std::filesystem::remove_all(root);
    return ok ? 0 : 1;
}
