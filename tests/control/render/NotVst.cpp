// A shared object that loads but exports no VST entry point.
extern "C" int controlNotVstAnswer() { return 42; }
