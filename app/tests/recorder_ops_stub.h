/*
 * A test builds the stub on a live controller, which from then on runs its recorder operations
 * through it. The test then fills in only the fields of fn it needs. Each call checks its field
 * anew, so a function set or cleared later takes effect on the next call. The stub must stay alive
 * while the controller may call it, and real_ refers into the controller, so no operation may run
 * once the controller is gone.
 */
#pragma once
// The controller's recorder operations with any of them replaced by a test: an operation whose
// function is set runs it, the others go to the controller's own recorder link.

#include <QString>
#include <cstdint>
#include <functional>

#include "app/dm_main.h"

class TRecorderOpsStub : public IRecorderOps {
public:
    // The replacements, named as the operations; unset ones go to Real.
    struct Fns {
        std::function<bool(const QString& Message)> StartRecordingEx;
        std::function<void()> StopFile;
        std::function<bool()> Recording;
        std::function<bool()> InputReady;
        std::function<bool()> ChainBuilt;
        std::function<bool()> ReopenInput;
        std::function<bool()> StartPending;
        std::function<void()> KeepExpected;
        std::function<uint32_t()> CurrentEncoder;
        std::function<void(bool On)> EncoderExitReports;
        std::function<int64_t()> RecordedSec;
        std::function<bool()> ExpectedRecording;
        std::function<bool()> InitInput;
        std::function<void()> CloseInput;
        std::function<QString()> SourceDescription;
        std::function<QString()> SourceError;
        std::function<bool(const QString& Message)> ChangeFormat;
    };
    Fns fn;

    // Puts itself into Controller; Controller's link is what unset operations use.
    explicit TRecorderOpsStub(TdmMain& Controller) : real_(Controller.Recorder()) { Controller.SetRecorderOps(this); }

    bool StartRecordingEx(const QString& M) override {
        return fn.StartRecordingEx ? fn.StartRecordingEx(M) : real_.StartRecordingEx(M);
    }
    // Both branches are void calls, which the conditional operator allows, so the void operations
    // keep the same one-line form as the rest.
    void StopFile() override { fn.StopFile ? fn.StopFile() : real_.StopFile(); }
    bool Recording() override { return fn.Recording ? fn.Recording() : real_.Recording(); }
    bool InputReady() override { return fn.InputReady ? fn.InputReady() : real_.InputReady(); }
    bool ChainBuilt() override { return fn.ChainBuilt ? fn.ChainBuilt() : real_.ChainBuilt(); }
    bool ReopenInput() override { return fn.ReopenInput ? fn.ReopenInput() : real_.ReopenInput(); }
    bool StartPending() override { return fn.StartPending ? fn.StartPending() : real_.StartPending(); }
    void KeepExpected() override { fn.KeepExpected ? fn.KeepExpected() : real_.KeepExpected(); }
    uint32_t CurrentEncoder() override { return fn.CurrentEncoder ? fn.CurrentEncoder() : real_.CurrentEncoder(); }
    void EncoderExitReports(bool On) override {
        fn.EncoderExitReports ? fn.EncoderExitReports(On) : real_.EncoderExitReports(On);
    }
    int64_t RecordedSec() override { return fn.RecordedSec ? fn.RecordedSec() : real_.RecordedSec(); }
    bool ExpectedRecording() override {
        return fn.ExpectedRecording ? fn.ExpectedRecording() : real_.ExpectedRecording();
    }
    bool InitInput() override { return fn.InitInput ? fn.InitInput() : real_.InitInput(); }
    void CloseInput() override { fn.CloseInput ? fn.CloseInput() : real_.CloseInput(); }
    QString SourceDescription() override {
        return fn.SourceDescription ? fn.SourceDescription() : real_.SourceDescription();
    }
    QString SourceError() override { return fn.SourceError ? fn.SourceError() : real_.SourceError(); }
    bool ChangeFormat(const QString& M) override {
        return fn.ChangeFormat ? fn.ChangeFormat(M) : real_.ChangeFormat(M);
    }

private:
    // A reference: the stub never owns or replaces the controller's recorder link.
    IRecorderOps& real_;
};
