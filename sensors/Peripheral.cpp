// The sensor aggregate's construction.
#include "Peripheral.h"

CPeripheral::CPeripheral() : m_EventFlags{} {}
