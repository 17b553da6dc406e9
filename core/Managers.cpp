// The global managers, defined in this one file so that they are built in exactly this order:
// the discovery responder's probe object first, then the managers, the system manager last.
#include "Managers.h"

CDiscoverProbe m_DiscoverProbe;

CThermalDimmingManager g_ThermalDimmingManager;
CFileSystem_SD g_FileSystem_SD;
CWebClientManager g_WebClientManager;
CLogManager g_Log;
CPeripheral g_Peripheral;
CPlaylistManager g_PlaylistManager;
CFynDisplay g_Display;
CComm g_Comm;
CScheduleManager g_ScheduleManager;
CStatusFile g_StatusFile;
CConfigFile g_ConfigFile;
CFynEnet g_Enet;
CNotifications g_DiagDB;
CDiagnosticsFile g_DiagnosticsFile;
CDirectory g_DirectoryFile;
CSystemFile g_SystemFile;
CTraceRoute g_TraceRoute;
CSystemManager g_SystemManager;
