#include "main/app.h"

int main() { return qc::RunApp(); }
