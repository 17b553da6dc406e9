// The sensor aggregate's construction.
#include "Peripheral.h"

CPeripheral::CPeripheral() : m_EventFlags{}, m_byErtdAddress(0), m_bDsw(0) {}
