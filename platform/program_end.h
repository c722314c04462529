#pragma once

// Whether the program has begun to end: its window's close or the end of the browser session is under
// way. A stop request that finds it so leaves the close its time instead of ending the program at once.
// Any thread.
void NoteProgramEndBegun();
bool ProgramEndBegun();
// A fresh start: nothing begun.
void ResetProgramEnd();
