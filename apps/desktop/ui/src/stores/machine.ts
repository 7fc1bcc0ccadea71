// Facts about this computer, asked once per page life.
import { invoke } from '../bridge/bridge';

export interface MachineInfo {
  memory_gb: number;
  cores: number;
  [key: string]: unknown;
}

let asked: Promise<MachineInfo> | null = null;

export function machineInfo(): Promise<MachineInfo> {
  asked ??= invoke<MachineInfo>('machine_info').catch(() => ({ memory_gb: 8, cores: 4 }));
  return asked;
}

export function resetMachineForTests(): void {
  asked = null;
}
