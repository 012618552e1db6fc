#include "viewer/engine/surfaces/VnSurfaceWorker.h"

VnSurfaceWorker::VnSurfaceWorker()
    : m_thread(new VnDetachableThread)
    , m_pipeline(new VnSurfacePipeline) {
    m_thread->setObjectName(QStringLiteral("VnSurfaces"));
    m_pipeline->moveToThread(m_thread);
    m_thread->start();
}

VnSurfaceWorker::~VnSurfaceWorker() {
    m_pipeline->stop();
    // On the surface thread once its loop has ended; the calls still posted go with the pipeline.
    VnSurfacePipeline* pipeline = m_pipeline;
    m_thread->release([pipeline] { delete pipeline; });
}
