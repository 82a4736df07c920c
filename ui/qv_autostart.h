#pragma once
// "Start on login": the XDG autostart entry $XDG_CONFIG_HOME/autostart/Quorvel_<InstanceUID>.desktop
// (~/.config/autostart when XDG_CONFIG_HOME is unset or not absolute) whose Exec is the quoted
// path of the executable. Any other entry there whose Exec is that same text (compared without
// letter case) is an older entry of this program under another name and is removed when the
// entry is set or cleared, so a renamed instance never starts the program twice.
//
// Main thread only; blocks only for small file operations.

#include <QString>

// The autostart folder with a trailing "/".
QString AutostartFolder();
// The entry of this instance: AutostartFolder() + "Quorvel_" + InstanceUID + ".desktop".
QString AutostartFileName(const QString& InstanceUID);
// The Exec value that starts ExePath: the path in double quotes, with the characters the desktop
// entry format escapes inside quotes (" ` $ \) preceded by a backslash.
QString AutostartExec(const QString& ExePath);
// Whether the entry of instance InstanceUID exists.
bool AutostartEnabled(const QString& InstanceUID);
// Removes every entry whose Exec equals AutostartExec(ExePath) without regard to letter case, then
// writes the entry of instance InstanceUID (Enabled) or removes it. False with a readable reason in Error
// when a file could not be written or removed; nothing is reported as done that was not.
bool SetAutostart(const QString& InstanceUID, bool Enabled, const QString& ExePath, QString* Error);
