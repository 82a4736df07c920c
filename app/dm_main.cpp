#include "dm_main.h"

#include "qv_log.h"

int CurrentSlot = -1;
TdmMain* dmMain = nullptr;

TdmMain::TdmMain(QObject* parent) : QObject(parent) {
    ArchiveChecker.setInterval(2000);
    SilenceChecker.setInterval(1000);
    HourChecker.setInterval(100);
    SplitChecker.setInterval(300);
    ArchiveChecker.start();
}

TdmMain::~TdmMain() = default;

void TdmMain::Init() { CurrentSlot = -1; }

void TdmMain::Start(TLogListControl* ALogCtrl) {
    delete EventLog;
    EventLog = new TQvLog(ALogCtrl);
    EventLog->Add(QStringLiteral("Quorvel started"));
}

void TdmMain::Stop() {}
