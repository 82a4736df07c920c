#pragma once
// The application object: catches exceptions that reach the event loop and hands them to the
// crash reporter, and shows message boxes for the rest of the program.

#include <QApplication>

class TQuorvelApplication : public QApplication {
public:
    TQuorvelApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Installs the message-box handler: a real dialog on a display; on a headless platform
// (offscreen, minimal) nobody could answer, so the text goes to stderr and the default button
// (the first one) is the answer.
void InstallMessageBoxes();
