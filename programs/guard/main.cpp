// quorvel_guard: the second program beside the logger; everything it does lives in guard.cpp.
#include <QCoreApplication>

#include "programs/guard/guard.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    return qv::guard::RunGuard(args);
}
