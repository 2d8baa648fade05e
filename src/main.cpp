#include <QApplication>

#include "platform/system/ProcessEnvironment.h"

int main(int argc, char** argv) {
    tavrine::reexecWithThreadLimitIfNeeded(argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrine"));
    QApplication::setOrganizationDomain(QStringLiteral("tavrine.com"));
    QApplication::setQuitOnLastWindowClosed(false);
    return app.exec();
}
