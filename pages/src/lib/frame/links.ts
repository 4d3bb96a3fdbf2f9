// The addresses the home page opens and the product's title and tagline. They are
// settings: a bridge property of the same name, else the key of the same name in the
// application's configuration (configuration/settings.json); an address the
// configuration does not name is a page of the maker's web service.
import configuration from '../../../../configuration/settings.json';
import { bridgeProperty } from '../native';
import { webServiceBase } from '../web/settings';

const config = configuration as Record<string, unknown>;
const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

function setting(name: string): string {
  return text(bridgeProperty(name)) || text(config[name]);
}

function link(name: string, pathOnWebService: string): string {
  return setting(name) || webServiceBase() + pathOnWebService;
}

/** The product's title on the start screen, the navigation bar and the home page. */
export function productTitle(): string {
  return setting('productName') || 'Morvane';
}

export function productTagline(): string {
  return setting('productTagline') || '批量处理短视频素材的桌面工具';
}

export const frameLinks = {
  stockFootage: () => link('stockFootageUrl', '/resources/stock-footage'),
  finalCutProShare: () => link('finalCutProShareUrl', '/resources/final-cut-pro'),
  nvidiaDriver: () => link('nvidiaDriverUrl', '/resources/drivers/nvidia'),
  amdDriver: () => link('amdDriverUrl', '/resources/drivers/amd'),
  intelDriver: () => link('intelDriverUrl', '/resources/drivers/intel'),
  mthreadsDriver: () => link('mthreadsDriverUrl', '/resources/drivers/mthreads'),
  helpDocs: () => link('helpDocsUrl', '/docs')
};
