// A host of the installed Pylo that makes the settings page: AllocParamPage
// and FreeParamPage, which live in libpylo-ui.so. The page is never shown, so
// no QApplication is needed. Prints OK, or what went wrong with exit status 1.
#include <cstdio>

#include "manager/PyloManager.h"

int main() {
    PyloManager manager;
    pylo::ui::CPropertyPage* page = manager.AllocParamPage();
    if (page == nullptr) {
        std::printf("AllocParamPage gave no page\n");
        return 1;
    }
    if (!manager.FreeParamPage(page)) {
        std::printf("FreeParamPage refused the page\n");
        return 1;
    }
    std::printf("OK\n");
    return 0;
}
