#include "viewer/engine/surfaces/VnSurfaceWorker.h"

VnSurfaceWorker::VnSurfaceWorker()
    : m_pipeline(new VnSurfacePipeline) {
    m_thread.setObjectName(QStringLiteral("VnSurfaces"));
    m_pipeline->moveToThread(&m_thread);
    m_thread.start();
}

VnSurfaceWorker::~VnSurfaceWorker() {
    m_pipeline->stop();
    m_thread.quit();
    m_thread.wait();
    // Calls still posted go with the pipeline.
    delete m_pipeline;
}
