#include "VSTVelothrixGUI.h"

// host control thread
bool VSTVelothrixGUI::getRect(ERect** rect) {
  if (rect != nullptr) {
    rectangle = ERect{0, 0, 300, 400};
    *rect = &rectangle;
  }
  return false;
}
