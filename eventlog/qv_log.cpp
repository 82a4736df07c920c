#include "qv_log.h"

#include "settings/qv_settings.h"
#include "support/event_sink.h"

TQvLog* EventLog = nullptr;

std::function<QDateTime()> TQvLog::Now = [] { return QDateTime::currentDateTime(); };

namespace {
FILE* gConsole = nullptr;
}

void TQvLog::SetConsole(FILE* Stream) { gConsole = Stream; }

void TQvLog::WriteConsole(const QString& S) {
    if (!gConsole) return;
    const QByteArray line = (QStringLiteral("[") + Now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                             QStringLiteral("] ") + S + QLatin1Char('\n'))
                                .toUtf8();
    // One write per line, so lines of a journal or a pipe never interleave half-way.
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), gConsole);
    std::fflush(gConsole);
}

TQvLog::TQvLog(TLogListControl* AControl)
    : FControl(AControl),
      FLog(std::make_unique<TLog>(DataDir + QStringLiteral("Log.txt"), 30, QStringConverter::Utf16LE)) {
    qv::events::connectReceiver(this, [this](const QString& Line) { Add(Line); });
}

TQvLog::~TQvLog() { qv::events::disconnectReceiver(this); }

void TQvLog::Add(const QString& S) {
    if (FControl) {
        // The list shows year, day, month: the order its users are used to.
        const QString text =
            QStringLiteral("[") + Now().toString(QStringLiteral("yyyy-dd-MM HH:mm:ss")) + QStringLiteral("] ") + S;
        FControl->BeginUpdate();
        try {
            FControl->AppendEntry(text);
            if (FControl->Count() > kMaxEntries)
                for (int i = 0; i < kDropCount; ++i) FControl->DeleteFirst();
        } catch (...) {
            FControl->EndUpdate();
            throw;
        }
        FControl->EndUpdate();
    }
    FLog->Log(S, true);
    WriteConsole(S);
}
