// Ferrowyn, the desktop program.
#include "main/run_app.h"

int main() { return fw::run_app(); }
