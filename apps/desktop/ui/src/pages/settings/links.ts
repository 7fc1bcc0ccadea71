// Where the About section's links go; the Chinese pages for a Chinese page language. The
// addresses come from the application configuration, and a link is shown only for an
// address this build has: none at all while the project has no site or repository.
import appConfig from '../../../../config/app-config.json';
import type { Locale } from '../../i18n/i18n';

export interface Addresses {
  site: string;
  source: string;
}

export interface AboutLink {
  key: string;
  url: string;
  desc?: string;
}

export function aboutLinks(locale: Locale, addresses: Addresses = appConfig.links): AboutLink[] {
  const site = addresses.site && (locale === 'en' ? addresses.site : `${addresses.site}/zh`);
  const repo = addresses.source;
  const links: (AboutLink | false)[] = [
    !!site && { key: 'aboutSite', url: site, desc: 'aboutSiteDesc' },
    !!repo && { key: 'aboutSource', url: repo },
    !!site && { key: 'aboutPrivacy', url: `${site}/privacy` },
    !!site && { key: 'aboutTerms', url: `${site}/terms` },
    !!repo && { key: 'aboutIssues', url: `${repo}/issues`, desc: 'aboutIssuesDesc' },
  ];
  return links.filter((l): l is AboutLink => l !== false);
}
