// What the test patterns and the start-up pages read of the neighbouring subsystems: the module
// health flags and fan overrides of the module link, the network's address state, the station
// address, the port table, the clock's source and the service console. The default object binds
// them to the global managers; a test may put its own in place.
#pragma once

#include <cstdint>

class CCommEntry;

class CScreenServices
{
  public:
    CScreenServices() {}
    virtual ~CScreenServices() {}

    // Module link: health flags of a directly connected module (row, column) and of a module on
    // the link (face, index); fan zones 0-3 forced on or off.
    virtual uint32_t GetZentrionHealthFlags(unsigned int nRow, unsigned int nColumn);
    virtual uint32_t GetLinkHealthFlags(unsigned int nFace, unsigned int nIndex);
    virtual void EnableFanOverride(uint8_t byZone, uint8_t byMask, uint8_t byOn);
    // Configuration status of module-link controller nIndex of port 0: 0 configured.
    virtual uint32_t GetMLCConfigStatus(unsigned int nIndex);

    // Network: the link is up; the address is the configured static one; the current address
    // (first octet in the most significant byte); an address was obtained; the DHCP client failed
    // or was stopped; the host name announced.
    virtual bool IsLinkUp();
    virtual bool IsStaticAddress();
    virtual uint32_t GetCurrentAddress();
    virtual bool IsAddressObtained();
    virtual bool IsDhcpFailed();
    virtual const char* GetHostName();
    virtual bool IsAuthenticationOn();
    // The station address configured in CONFIG.XML; 0 for none.
    virtual uint8_t GetSoftwareAddress();

    // Communication: the port table's record at an index (null past its end), whether the modem
    // failed its set-up, and a text to the service console.
    virtual const CCommEntry* GetPortEntry(int nIndex);
    virtual bool IsModemFailed();
    virtual void WriteServiceConsole(const char* pszText);

    // Clock: the configured source, the one in force, and the mains cycles of one second.
    virtual uint8_t GetClockSource();
    virtual uint8_t GetEffectiveClockSource();
    virtual uint8_t GetLineFrequency();

    // The firmware's binding.
    static CScreenServices& Default();
};
