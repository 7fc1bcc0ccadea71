// The single and compare views draw the large previews of the viewer's page-wide cache.
export { dropPreview, prefetchPreviews, requestPreview, resetPreviewsForTests, usePreview as useLargePreview } from '../viewer/previewCache';
