// The editor: draws nothing. Opening it brings the control application forward, or tells the
// user to start it. Every operation runs on the host control thread.
#pragma once

#include <AEffEditor.h>

class VSTVelothrixGUI : public AEffEditor {
public:
    explicit VSTVelothrixGUI(AudioEffect* owner) : AEffEditor(owner) {}

    // host control thread
    bool getRect(ERect** rect) override;
    // host control thread; blocks while the message box is shown.
    bool open(void* ptr) override;

private:
    // Handed to the host by address, which reads it after getRect returns.
    ERect rectangle{0, 0, 300, 400};
};
