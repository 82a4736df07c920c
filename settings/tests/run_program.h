#pragma once
// Running an encoder or decoder from the tests: argv started without a shell, input fed on its
// standard input, which is then closed, and its end awaited.

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <string>
#include <vector>

namespace qv::settings::test {

struct ProcResult {
    bool started = false;
    int exitCode = -1;  // -1 when it did not end normally
    QByteArray out, err;
};

inline ProcResult run(const std::vector<std::string>& argv, const QByteArray& input = {}, int waitMs = 60000) {
    ProcResult r;
    QProcess p;
    QStringList args;
    for (size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
    p.start(QString::fromStdString(argv[0]), args);
    if (!p.waitForStarted(5000)) return r;
    r.started = true;
    p.write(input);
    while (p.bytesToWrite() > 0 && p.waitForBytesWritten(15000)) {
    }
    p.closeWriteChannel();
    if (!p.waitForFinished(waitMs)) {
        p.kill();
        p.waitForFinished(2000);
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

}  // namespace qv::settings::test
