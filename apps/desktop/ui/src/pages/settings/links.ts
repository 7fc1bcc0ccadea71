// Where the About section's links go; the Chinese pages for a Chinese page language.
import type { Locale } from '../../i18n/i18n';

const SITE = 'https://zephlin.app';
const REPO = 'https://github.com/zephlin/zephlin';

export function aboutLinks(locale: Locale): { key: string; url: string; desc?: string }[] {
  const site = locale === 'en' ? SITE : `${SITE}/zh`;
  return [
    { key: 'aboutSite', url: site, desc: 'aboutSiteDesc' },
    { key: 'aboutSource', url: REPO },
    { key: 'aboutPrivacy', url: `${site}/privacy` },
    { key: 'aboutTerms', url: `${site}/terms` },
    { key: 'aboutIssues', url: `${REPO}/issues`, desc: 'aboutIssuesDesc' },
  ];
}
