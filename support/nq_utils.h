#pragma once
// Utility threads and functions shared by every subsystem: hand-over to the main thread, message
// boxes from any thread, file backups and small text helpers.

#include <QString>
#include <cstdint>
#include <functional>

#include "nq_thread.h"

// Message box flags and results, with the values the callers test.
constexpr int MB_OK = 0x0;
constexpr int MB_OKCANCEL = 0x1;
constexpr int MB_YESNO = 0x4;
constexpr int MB_ICONERROR = 0x10;
constexpr int MB_ICONQUESTION = 0x20;
constexpr int MB_ICONWARNING = 0x30;
constexpr int MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Any thread; blocks for at most TimeoutMs (0: not at all). AThread must not be touched afterwards.
void TerminateThreadInBackground(TThreadEx* AThread, int TimeoutMs);

// The window layer installs the real dialog; without one the text goes to stderr and IDOK returns.
// The handler runs on the main thread.
using TMessageBoxHandler = std::function<int(const QString& Text, const QString& Caption, int Flags)>;
void SetMessageBoxHandler(TMessageBoxHandler Handler);
// Any thread. On the main thread shows the box and returns the button; elsewhere queues it to the
// main thread and returns -1 at once.
int MyMessageBox(const QString& Text, const QString& Caption, int Flags);

// Any thread. On the main thread Proc runs at once; elsewhere RunInMainThread waits for it and
// QueueToMainThread does not. Without an application object Proc runs on the calling thread.
void RunInMainThread(const std::function<void()>& Proc);
void QueueToMainThread(std::function<void()> Proc);
bool IsMainThread();

// Sets a re-entrance flag for a scope and clears it however the scope ends (timer ticks).
class TReentranceGuard {
public:
    explicit TReentranceGuard(bool& Flag) : flag_(Flag) { flag_ = true; }
    ~TReentranceGuard() { flag_ = false; }
    TReentranceGuard(const TReentranceGuard&) = delete;
    TReentranceGuard& operator=(const TReentranceGuard&) = delete;

private:
    bool& flag_;
};

// Milliseconds of a clock that never jumps (does not advance during suspend).
uint64_t GetTickCount64();

// After a file has been written: copy it to Name + ".bak". Any thread that may show boxes.
// The same without a box: false with the message in Error. For paths that must never wait for
// a user, such as the recorder's index save. Main thread.
bool TryBackupFile(const QString& Name, QString* Error);
void BackupFile(const QString& Name);
// Raised by RestoreFileFromBackup(..., Reraise = true) for errors other than missing files/folders.
class EFileRestore : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
void RestoreFileFromBackup(const QString& Name, bool Reraise);

QString XmlEscape(const QString& Text);
double LevelToDb(double Reference, double Value);
QString MsToCueTime(int64_t Ms);
QString StripFileNameChars(const QString& Text);
QString EscapeAmpersands(const QString& Text);
QString GetFileVersionString(const QString& FileName);
constexpr int CSIDL_APPDATA = 26;
QString GetSpecialFolder(int Csidl);
