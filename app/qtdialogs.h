// Qt implementations of the platform layer's message box and open-file dialog.
#pragma once

// Installs both handlers. Boxes asked for from a worker thread are shown by the UI
// thread while the worker waits. Where nobody can see a window (the offscreen or
// minimal platform), or once boxes are suppressed, a box is not shown: its text
// goes to standard error and it answers with its first button.
void InstallQtDialogHandlers();

// From now on no box is shown (the launcher is ending).
void SuppressDialogs();
