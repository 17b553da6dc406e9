// The UploadDataset: the diagnostics client's answers to its due read commands.
#include "HttpDiagAppLayer.h"

uint32_t CHttpDiagAppLayer::GetCaddonUploadRequest(CNetBuffer&, unsigned short*, unsigned short)
{
    return 1;
}

uint32_t CHttpDiagAppLayer::GetTurvoUploadRequest(CNetBuffer&, unsigned short*, unsigned short)
{
    return 0;
}

uint32_t CHttpDiagAppLayer::GetSK4UploadRequest(CNetBuffer&, unsigned short*, unsigned short)
{
    return 0;
}
