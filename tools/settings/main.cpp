// pylo-settings: the mail settings page in a host's settings sheet, to try
// the page and its advanced dialog by hand.
//
//   pylo-settings [--sub-key NAME]
//
// Loads the manager's settings (the section "Pylo", or NAME), shows the sheet,
// and saves the settings when the sheet is confirmed. Exit codes: 0 saved, 1
// cancelled, 2 no display, or the settings could not be read or written, 3
// bad arguments.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "foundation/Chaine.h"
#include "manager/PyloManager.h"
#include "tools/settings/SettingsSheet.h"
#include "ui/Afx.h"
#include "ui/CPropertyPage.h"

namespace {

int Usage() {
    std::fputs("usage: pylo-settings [--sub-key NAME]\n", stderr);
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    const char* subKey = PyloManager::kDefaultSubKey;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sub-key") == 0 && i + 1 < argc) {
            subKey = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::puts("usage: pylo-settings [--sub-key NAME]\n"
                      "Shows the mail settings page in a settings sheet; saves on OK.");
            return 0;
        } else {
            return Usage();
        }
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("pylo-settings: no display (set DISPLAY, or QT_QPA_PLATFORM)\n", stderr);
        return 2;
    }
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Pylo"));

    PyloManager manager;
    manager.SetSubKey(pylo::Chaine(subKey));
    if (!manager.LoadSettings()) {
        std::fprintf(stderr, "pylo-settings: the settings of \"%s\" cannot be read\n", subKey);
        return 2;
    }

    pylo::ui::CPropertyPage* page = manager.AllocParamPage();
    int status = 1;
    {
        pylo::tools::SettingsSheet sheet(QStringLiteral("Pylo"));
        pylo::ui::AfxSetMainWnd(&sheet);
        if (!sheet.AddPage(page)) {
            std::fputs("pylo-settings: the settings page cannot be made\n", stderr);
            manager.FreeParamPage(page);
            return 2;
        }
        if (sheet.exec() == QDialog::Accepted) {
            status = manager.SaveSettings() ? 0 : 2;
            if (status != 0) std::fputs("pylo-settings: the settings cannot be saved\n", stderr);
        }
        pylo::ui::AfxSetMainWnd(nullptr);
    }
    manager.FreeParamPage(page);
    return status;
}
